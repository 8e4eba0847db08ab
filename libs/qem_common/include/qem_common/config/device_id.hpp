#pragma once

// The rules that make a new device ID: the machine's host name (when the deployment
// allows host-name IDs) or a number taken from a network interface's hardware
// address. `Config::generate_id` and `Config::id_from_mac` read the built-in setting
// and the interface facility and apply these; the rules themselves read nothing,
// so they can be checked on any list.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "macsys/interfaces.hpp"

namespace qem_common::config::device_id {

// The largest hardware-address ID: 29 bits of the address take part.
inline constexpr std::uint32_t kMaxMacId = (1u << 29) - 1;

// The six address bytes of the first entry that qualifies, in list order:
// - macOS form: socket-address length at least 20, a non-zero address length, name
//   and address together below the 12-byte data area, the six bytes after the name
//   inside it (name length at most 6);
// - Linux form: at least six hardware-address bytes;
// and in both the six bytes not all zero. Other entries are passed over.
std::optional<std::array<std::uint8_t, 6>> select_hardware_address(
    std::span<const macsys::InterfaceAddress> list);

// ((m2 & 0x1F) << 24) | (m3 << 16) | (m4 << 8) | m5: the first two bytes and the
// top three bits of the third do not take part.
std::uint32_t mac_id_number(const std::array<std::uint8_t, 6>& mac);

// The host-name ID: every space replaced by "-". An error when the name is not
// valid UTF-8.
std::expected<std::string, std::string> host_name_id(std::string_view host_name);

// A new ID from the interface facility in force: the host-name ID when
// `allow_host_name` and the host name can be read (else a warning and the next
// rule), otherwise the hardware-address ID (logged "Generated id <n>"); nothing when
// no interface qualifies or the list cannot be read. Stores nothing.
std::optional<std::string> generate_id(bool allow_host_name);
std::optional<std::string> id_from_mac();

}  // namespace qem_common::config::device_id
