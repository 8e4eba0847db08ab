#pragma once

// The error type lives at the lowest layer (macsys/error.hpp) so that platform
// facilities and everything above them share it.

#include "macsys/error.hpp"

namespace qem_common {

using macsys::Error;
using macsys::ErrorKind;
using macsys::make_error;
using macsys::Result;

// The texts of the deadline shared by every timed wait.
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

}  // namespace qem_common
