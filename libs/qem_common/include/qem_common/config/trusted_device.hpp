#pragma once

// Remembered (trusted) remote devices: each kept at most 90 days, stored as the
// sealed JSON text of the list in `Config2::trusted_devices` and cached in memory
// (TRUSTED_DEVICES_CACHE) after the first successful read. The operations on the
// list are `Config2`'s (get/set/remove_trusted_devices, get_trusted_devices_json).
//
// Lock order: CONFIG, CONFIG2, the cache.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qem_common::config {

struct TrustedDevice {
  std::string hwid;       // hardware id bytes; the key by which devices are removed
  std::int64_t time = 0;  // when trusted, milliseconds since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;

  bool operator==(const TrustedDevice&) const = default;

  // Compact JSON: an array of objects with "hwid" (array of byte values), "time",
  // "id", "name", "platform", in that order.
  static std::string list_to_json(const std::vector<TrustedDevice>& list);
  // Reads an array whose elements are objects with the five keys in any order
  // (other keys skipped; a missing or repeated key refuses the text) or arrays of
  // the five values in field order; "hwid" is an array of 0..255 or a string (its
  // UTF-8 bytes). Nothing when any part deviates.
  static std::optional<std::vector<TrustedDevice>> list_from_json(std::string_view text);
};

namespace trusted_devices {

// 90 days in milliseconds.
inline constexpr std::int64_t kMaxAgeMs = 7'776'000'000;
// A list whose JSON text is longer than this is never stored.
inline constexpr std::size_t kMaxJsonBytes = 0x100000;

// True when time + 90 days (saturating at the largest time) lies before `now_ms`.
bool is_expired(const TrustedDevice& device, std::int64_t now_ms);
// Drops the expired entries, keeping the order of the rest; gives how many went.
std::size_t drop_expired(std::vector<TrustedDevice>& list, std::int64_t now_ms);
// The current time in whole milliseconds since the epoch (0 before the epoch), from
// the clock in force.
std::int64_t now_ms();

}  // namespace trusted_devices

namespace test_hooks {
// Forgets the cached list (not loaded).
void reset_trusted_devices_cache();
// Replaces the clock of the age rule (nullptr: the system clock).
void set_trusted_devices_clock(std::function<std::int64_t()> now_ms);
}  // namespace test_hooks

}  // namespace qem_common::config
