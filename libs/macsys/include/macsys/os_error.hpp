#pragma once

// What an errno value says, in the forms callers show and test: the readable text
// with its code, the structured form, and the error kind callers tell apart. The
// one place an errno becomes an Error.

#include <string>
#include <string_view>

#include "macsys/error.hpp"

namespace macsys {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The same form for a code whose text comes from elsewhere (an error_code's own
// message, which for a code outside the system's category is not strerror's).
std::string os_error_text(std::string_view message, int code);
// The structured form, for lines that want every detail:
// Os { code: 2, kind: NotFound, message: "No such file or directory" }.
std::string os_error_debug(int err);
// NotFound, PermissionDenied, …; Other for what callers do not tell apart.
ErrorKind os_error_kind(int err);
// The kind and the readable text together.
Error os_error(int err);

}  // namespace macsys
