/*
 * Makes a device ID from the host name or a network interface's hardware address, and holds the
 * Config operations that read, make and set the ID. The host name is tried when a built-in setting
 * allows it; otherwise, or when that fails, the first usable address in the interface list is
 * turned into a number. Config::get_id answers from CONFIG and, when the record has no ID, makes
 * one and passes it to set_id, which stores it.
 */
#include "qem_common/config/device_id.hpp"

#include <algorithm>

#include "qem_common/config/config.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"

namespace qem_common::config::device_id {

namespace {

constexpr std::string_view kLogTarget = "qem_common::config";

// macOS link-layer socket address: sdl_len covers at least the fixed header and
// the 12-byte data area.
constexpr std::size_t kMinDlSockaddrLen = 20;
// With the eight fixed header bytes of sockaddr_dl this gives the minimum length of 20 above.
constexpr std::size_t kDlDataBytes = 12;
constexpr std::size_t kMacBytes = 6;

bool all_zero(const std::array<std::uint8_t, kMacBytes>& mac) {
  return std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<std::array<std::uint8_t, kMacBytes>> hardware_address_of(
    const macsys::InterfaceAddress& entry) {
  std::array<std::uint8_t, kMacBytes> mac{};
  switch (entry.kind) {
    case macsys::InterfaceAddress::Kind::LinkDl: {
      if (entry.sa_len < kMinDlSockaddrLen || entry.addr_len == 0) return std::nullopt;
      // The interface name comes first in the data area and the address follows it: "en0" with a
      // 6-byte address takes 3 + 6 = 9 bytes and passes.
      if (std::size_t{entry.name_len} + entry.addr_len >= kDlDataBytes) return std::nullopt;
      // Needed besides the sum above, because six bytes are copied whatever addr_len says. A
      // 7-byte name with addr_len 1 passes the first test (8 < 12), but the copy would run to byte
      // 13.
      if (std::size_t{entry.name_len} + kMacBytes > kDlDataBytes) return std::nullopt;
      std::copy_n(entry.data.begin() + entry.name_len, kMacBytes, mac.begin());
      break;
    }
    case macsys::InterfaceAddress::Kind::LinkPacket: {
      if (entry.addr_len < kMacBytes) return std::nullopt;
      std::copy_n(entry.data.begin(), kMacBytes, mac.begin());
      break;
    }
    case macsys::InterfaceAddress::Kind::Other:
      return std::nullopt;
  }
  // An all-zero address, as a loopback interface can report, identifies no device, so the search
  // moves on to the next entry.
  if (all_zero(mac)) return std::nullopt;
  return mac;
}

}  // namespace

// The first usable entry wins, so the result depends on the order of the list.
std::optional<std::array<std::uint8_t, 6>> select_hardware_address(
    std::span<const macsys::InterfaceAddress> list) {
  for (const auto& entry : list) {
    if (auto mac = hardware_address_of(entry)) return mac;
  }
  return std::nullopt;
}

// Keeps the low 29 bits of the last four bytes, so the number is at most 536870911, nine digits.
// For an address ending in 5E:10:20:30, 0x5E & 0x1F is 0x1E, and 0x1E102030 is 504373296.
std::uint32_t mac_id_number(const std::array<std::uint8_t, 6>& mac) {
  return (std::uint32_t{mac[2] & 0x1Fu} << 24) | (std::uint32_t{mac[3]} << 16) |
         (std::uint32_t{mac[4]} << 8) | std::uint32_t{mac[5]};
}

std::expected<std::string, std::string> host_name_id(std::string_view host_name) {
  if (!qem_common::json::is_valid_utf8(host_name))
    return std::unexpected(std::string("invalid utf-8 sequence"));
  std::string id(host_name);
  // Only spaces are replaced: "office pc" becomes "office-pc".
  std::replace(id.begin(), id.end(), ' ', '-');
  return id;
}

std::optional<std::string> id_from_mac() {
  auto list = macsys::interfaces().addresses();
  if (!list) return std::nullopt;
  auto mac = select_hardware_address(*list);
  if (!mac) return std::nullopt;
  std::uint32_t n = mac_id_number(*mac);
  ZLOG_INFO(kLogTarget, "Generated id {}", n);
  return std::to_string(n);
}

std::optional<std::string> generate_id(bool allow_host_name) {
  if (allow_host_name) {
    auto name = macsys::interfaces().host_name();
    // An unreadable host name and one that is not valid UTF-8 both end as the error in `id`, so
    // one warning serves both before the fallback.
    auto id = name ? host_name_id(*name) : std::unexpected(name.error().message);
    if (id) return std::move(*id);
    ZLOG_WARN(kLogTarget, "Failed to get hostname, \"{}\", fallback to auto id", id.error());
  }
  return id_from_mac();
}

}  // namespace qem_common::config::device_id

// The `Config` operations on the ID.
namespace qem_common::config {

std::optional<std::string> Config::generate_id() {
  // Only the look-up holds the map's lock; the host name and the list are read after.
  const bool allow_host_name =
      BUILTIN_SETTINGS().get("allow-hostname-as-id") == std::optional<std::string>("Y");
  return device_id::generate_id(allow_host_name);
}

std::optional<std::string> Config::id_from_mac() { return device_id::id_from_mac(); }

// The shared lock ends with the inner block, because set_id takes the same mutex exclusively and
// would deadlock if it were still held here. Returns an empty string when no ID can be made.
std::string Config::get_id() {
  {
    auto& g = CONFIG();
    std::shared_lock lock(g.mutex);
    if (!g.value.id.empty()) return g.value.id;
  }
  auto id = generate_id();
  if (!id) return {};
  set_id(*id);
  return *id;
}

void Config::set_id(std::string id) {
  auto& g = CONFIG();
  std::unique_lock lock(g.mutex);
  if (g.value.id == id) return;
  // enc_id still holds the earlier ID at this point; store() notices that it does not open to the
  // new one and corrects it in the copy it writes.
  g.value.id = std::move(id);
  store(g.value);
}

}  // namespace qem_common::config
