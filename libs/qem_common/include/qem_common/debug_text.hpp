#pragma once

// How a text shows in a debug line or error text: in double quotes, with `"` and
// `\` escaped, NUL, tab, line feed and carriage return as \0 \t \n \r, and every
// other control character (DEL too) as \u{hex}, so a log line never carries a raw
// control character. Other bytes pass through as they are.

#include <string>
#include <string_view>

namespace qem_common {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace qem_common
