#pragma once

// The macOS back end of the input simulation: key codes of keys and characters,
// the input controller, and the posting of events marked as injected.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "macsys/cg_event.hpp"
#include "macsys/keyboard_layout.hpp"
#include "tarsk/key.hpp"

namespace tarsk {

// Written into the source user-data field of every event this library posts; the
// privacy-mode event tap lets events with it through.
inline constexpr std::int64_t InjectedEventUserData = 100;

// "No key code".
inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;

inline constexpr std::uint32_t kDefaultDoubleClickIntervalMs = 500;

using LayoutKeymap = std::unordered_map<char32_t, std::uint16_t>;

struct InputController {
  // Creation with the combined-session state; null when that failed.
  macsys::EventSourceRef event_source;
  std::optional<std::chrono::nanoseconds> last_click_time;
  // Keymaps by keyboard-layout id, built on first use of each layout.
  std::unordered_map<std::string, LayoutKeymap> layout_keymaps;
  std::uint64_t click_count = 1;
  std::uint64_t event_flags = 0;
  std::uint32_t double_click_interval_ms = kDefaultDoubleClickIntervalMs;
  bool keep_event_flags = false;

  // A new controller: the double-click interval from the framework (when it gives
  // one above 0) and a new event source. An exception from the framework's answer
  // ends the process.
  static InputController create();
};

// The process-wide controller, made on first use and kept for the process's life.
// Use it only under its mutex.
struct SharedInputController {
  std::mutex mutex;
  InputController controller;
};
SharedInputController& INPUT_CONTROLLER();

// The key code of `key`, kNoKeyCode when it has none.
std::uint16_t keycode_for_key(InputController& controller, const Key& key);

// The key code that types `c` on the current keyboard layout, else on the ANSI
// fall-back table; kNoKeyCode when neither has one. Asks the system for the current
// input source on every call; keymaps are cached per layout id in `controller`.
std::uint16_t keycode_for_char(InputController& controller, char32_t c);

// The character-to-code map of one layout: what each key code 0..127 types without
// modifiers; a later key code that types the same character wins.
LayoutKeymap build_layout_keymap(std::string_view layout_id, const macsys::KeyLayoutTable& data);

// Sets the flags (unless `keep_flags`), marks the event as injected and posts it at
// the HID tap. The event is consumed.
void post_input_event(std::uint64_t flags, bool keep_flags, macsys::EventRef event,
                      std::uint16_t code);

}  // namespace tarsk
