#pragma once

// Random (version 4) UUIDs and their standard text form, as the switch-sides
// grants carry them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"

namespace libzandorix::server {

using Uuid = std::array<std::uint8_t, 16>;

// A fresh random UUID (version 4, RFC 4122 variant).
Uuid new_v4_uuid();

// 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by "-".
std::string uuid_to_string(const Uuid& uuid);

// The hyphenated form in either case; anything else is an InvalidInput error.
qem_common::Result<Uuid> parse_uuid(std::string_view text);

}  // namespace libzandorix::server
