#pragma once

#include <cstdint>
#include <string_view>

namespace qem_common {

// The number of a version text: "a.b.c-d" gives a*1,000,000 + b*1,000 + c*10 + d.
// The text before the first "-" is split at "."; each piece that is not a decimal
// integer (a leading "+" allowed) counts 0; the last piece counts ten times; the
// text between the first and a second "-" is added when it is an integer. Values
// wrap around in the signed 64-bit range rather than fail.
std::int64_t version_to_number(std::string_view text);

}  // namespace qem_common
