#pragma once

// Keys that injected input left down: the table of held keys, their release after
// six minutes or before the process ends, and the posting of raw events.
//
// Releases run on the main queue (`macsys::main_queue()`), one item per key, in the
// order they were queued. Held times are on the main queue's uptime clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "macsys/cg_event.hpp"
#include "quorl/raw_event.hpp"
#include "tarsk/key.hpp"

namespace libzandorix::server::input_service {

// Keys held this long or longer are released by the timeout walk.
inline constexpr std::chrono::milliseconds kKeyDownTimeout{360000};
// How long the release at exit waits for the main queue to post the key-ups.
inline constexpr std::chrono::milliseconds kAtExitReleaseWait{2000};

// A key as the input service records it: a raw key (released through the raw-event
// converter), or a numeric code: 1..9998 a control-key code, 9999 and above the
// character whose scalar value is the code minus 9999.
struct RawHeldKey {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  bool operator==(const RawHeldKey&) const = default;
};
using HeldKey = std::variant<RawHeldKey, std::uint64_t>;

struct HeldKeyHash {
  std::size_t operator()(const HeldKey& key) const noexcept;
};

using HeldKeyMap = std::unordered_map<HeldKey, std::chrono::nanoseconds, HeldKeyHash>;

// The keys down now, with the uptime at which each went down.
struct HeldKeys {
  std::mutex mutex;
  HeldKeyMap keys;
};
HeldKeys& HELD_KEYS();

// Control-key codes to keys (75 entries; 1 and 45 both give Alt).
const std::unordered_map<std::int32_t, tarsk::Key>& CONTROL_KEY_MAP();

// Where raw events are posted, and from which source; set together. Until a tap
// location is set, raw events are not posted.
void set_raw_event_settings(std::optional<macsys::EventTapLocation> tap_location,
                            macsys::EventSourceRef source);

// Down records the current uptime under `key` (replacing an earlier one); up
// removes it.
void record_key_state(const HeldKey& key, bool down);

// Releases keys held for kKeyDownTimeout or longer, or every held key when
// `at_exit`; each release is queued on the main queue.
void fix_key_down_timeout(bool at_exit);

// The first call in the process releases every held key and waits (at most
// kAtExitReleaseWait) until the main queue has posted the key-ups; later calls do
// nothing.
void fix_key_down_timeout_at_exit();

// The main-queue work item that posts one key-up.
void release_held_key(HeldKey key);

// Converts and posts one raw event with the raw-event settings.
void simulate_raw_event(const quorl::RawEvent& event);

namespace test_hooks {
// Puts the process back before its release at exit.
void reset_released_state();
}  // namespace test_hooks

}  // namespace libzandorix::server::input_service
