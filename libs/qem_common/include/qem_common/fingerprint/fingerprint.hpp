#pragma once

// The device fingerprint that identifies this machine to the update service: the
// SHA-512 digest of the selected hardware facts but their last 32 bytes, followed
// by those 32 bytes encrypted block by block with AES-128 under the build's
// fingerprint key. The facts are collected once per process.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/error.hpp"

namespace qem_common::fingerprint {

using Block = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

// The eleven facts, in table order, each with the field name callers select it by.
struct HardwareFacts {
  std::string eol, endianness, brand, speed_max, cores, physical_cores, mem_total, platform,
      arch, id, addr;
  // The fact of a field name, or nullptr for an unknown name.
  const std::string* by_name(std::string_view name) const;
};

// The field names in table order.
inline constexpr std::array<std::string_view, 11> kFieldNames = {
    "eol",      "endianness", "brand", "speed_max", "cores", "physical_cores",
    "mem_total", "platform",  "arch",  "id",        "addr"};

// The build's fingerprint key.
const Block& builtin_fingerprint_key();

// 17 bytes, six ":"-separated parts of two hexadecimal digits each.
bool is_mac_address_text(std::string_view text);

// The MAC address text: route/networksetup first, then the interface list; "" when
// none is found. Errors of the first way only select the second.
std::string find_mac_address();
// The first way alone, with its internal errors ("interface not found", "wrong mac
// format", "Invalid MAC address format: " + text).
Result<std::string> mac_address_from_commands();
// The second way alone: the first link-layer address that is not all zero, as six
// upper-case groups; "" when there is none.
std::string mac_address_from_interfaces();

// Reads the facts now from the system facade, the configuration store and the MAC
// search (the process-wide copy below calls this once).
HardwareFacts read_hardware_facts();

// The fingerprint of `names` over the given facts.
Bytes fingerprint_of(const HardwareFacts& facts, const std::vector<std::string>& names);

// Fills HARDWARE_FACTS and creates FINGERPRINT_CACHE; runs once per process.
void collect_hardware_facts();
const HardwareFacts& HARDWARE_FACTS();

// The fingerprint of `names` over HARDWARE_FACTS (collected first if need be).
Bytes get_fingerprint(const std::vector<std::string>& names);

// Selection text (names joined with nothing) -> fingerprint. Read and written only
// by the version check, which never runs twice at once; it has no lock of its own.
std::map<std::string, Bytes>& FINGERPRINT_CACHE();

// The cached use: the bytes under the joined names, computed and stored on a miss.
Bytes cached_fingerprint(const std::vector<std::string>& names);

}  // namespace qem_common::fingerprint
