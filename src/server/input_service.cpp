/*
 * Remembers which keys are held down and since when, and sends key-up events for those held too
 * long or still down at exit. record_key_state fills the map; release_timed_out walks a copy,
 * forgets each due key and releases it on the main queue, or at once when exiting on that queue.
 * release_held_key then posts through the shared input controller or, for raw keys, through
 * simulate_raw_event, which needs set_raw_event_settings to have supplied a tap location first.
 */
#include "libzandorix/server/input_service.hpp"

#include <atomic>
#include <vector>

#include "macsys/main_queue.hpp"
#include "qem_common/log.hpp"
#include "tarsk/input_controller.hpp"

namespace libzandorix::server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::server::input_service";

// Numeric codes from here on stand for characters.
constexpr std::uint64_t kCharacterCodeBase = 9999;

std::atomic<bool>& released_at_exit() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

struct RawEventSettings {
  std::mutex mutex;  // serialises posting
  std::optional<macsys::EventTapLocation> tap_location;
  macsys::EventSourceRef source;
};

RawEventSettings& RAW_EVENT_SETTINGS() {
  static auto* settings = new RawEventSettings();
  return *settings;
}

char32_t character_of(std::uint64_t code) {
  const std::uint64_t value = code - kCharacterCodeBase;
  // Values past the last code point and surrogates are not characters and become NUL. Code 10096
  // gives 97, which is 'a'; the caller must pass at least the base, or the subtraction wraps.
  if (value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return U'\0';
  return static_cast<char32_t>(value);
}

std::optional<tarsk::Key> key_of(std::uint64_t code) {
  if (code >= kCharacterCodeBase) return tarsk::Key::layout(character_of(code));
  const auto& map = CONTROL_KEY_MAP();
  // Codes here are below the base, so the narrowing cast loses nothing; 0 and 76 to 9998 have no
  // key.
  if (auto it = map.find(static_cast<std::int32_t>(code)); it != map.end()) return it->second;
  return std::nullopt;
}

// The walk of fix_key_down_timeout; returns how many releases it queued. At exit on
// the main thread the releases run at once: queued work would wait behind the
// caller, which is about to end the process.
std::size_t release_timed_out(bool at_exit) {
  HeldKeyMap copy;
  {
    auto& held = HELD_KEYS();
    std::lock_guard lock(held.mutex);
    if (held.keys.empty()) return 0;
    // A copy is walked because record_key_state locks the same mutex and erases from the same map.
    copy = held.keys;
  }
  auto& queue = macsys::main_queue();
  const bool inline_release = at_exit && queue.is_current();
  std::size_t queued = 0;
  for (auto& [key, since] : copy) {
    if (!at_exit) {
      const auto now = queue.now();
      // A time stamp later than now counts as zero age, so the key stays held; an age equal to the
      // timeout is already due.
      const auto elapsed = now > since ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                             now - since)
                                       : std::chrono::milliseconds::zero();
      if (elapsed < kKeyDownTimeout) continue;
    }
    // Forgotten before its release is queued, so the next walk does not queue it again.
    record_key_state(key, false);
    if (inline_release) {
      release_held_key(key);
    } else {
      // The item owns its key, since the copied map may be gone by the time it runs.
      queue.async([k = key] { release_held_key(k); });
      ++queued;
    }
  }
  return queued;
}

}  // namespace

std::size_t HeldKeyHash::operator()(const HeldKey& key) const noexcept {
  if (const auto* raw = std::get_if<RawHeldKey>(&key)) {
    // Bit 40 marks a raw key, with the kind from bit 16 up and the code below: kind 1, code 5
    // gives 2^40 + 65536 + 5. Clashes only cost speed, as the map still compares keys.
    return std::hash<std::uint64_t>()((std::uint64_t{1} << 40) |
                                      (std::uint64_t{raw->kind} << 16) | raw->code);
  }
  return std::hash<std::uint64_t>()(std::get<std::uint64_t>(key)) ^ 0x9E3779B97F4A7C15ull;
}

HeldKeys& HELD_KEYS() {
  static auto* held = new HeldKeys();
  return *held;
}

const std::unordered_map<std::int32_t, tarsk::Key>& CONTROL_KEY_MAP() {
  using K = tarsk::KeyKind;
  static const auto* map = [] {
    constexpr K kTable[] = {
        K::Alt,       K::Backspace,  K::CapsLock,    K::Control,   K::Delete,    K::DownArrow,
        K::End,       K::Escape,     K::F1,          K::F10,       K::F11,       K::F12,
        K::F2,        K::F3,         K::F4,          K::F5,        K::F6,        K::F7,
        K::F8,        K::F9,         K::Home,        K::LeftArrow, K::Meta,      K::Option,
        K::PageDown,  K::PageUp,     K::Return,      K::RightArrow, K::Shift,    K::Space,
        K::Tab,       K::UpArrow,    K::Numpad0,     K::Numpad1,   K::Numpad2,   K::Numpad3,
        K::Numpad4,   K::Numpad5,    K::Numpad6,     K::Numpad7,   K::Numpad8,   K::Numpad9,
        K::Cancel,    K::Clear,      K::Alt,         K::Pause,     K::Kana,      K::Hangul,
        K::Junja,     K::Final,      K::Hanja,       K::Kanji,     K::Convert,   K::Select,
        K::Print,     K::Execute,    K::Snapshot,    K::Insert,    K::Help,      K::Sleep,
        K::Separator, K::Scroll,     K::NumLock,     K::RWin,      K::Apps,      K::Multiply,
        K::Add,       K::Subtract,   K::Decimal,     K::Divide,    K::Equals,    K::NumpadEnter,
        K::RightShift, K::RightControl, K::RightAlt};
    static_assert(std::size(kTable) == 75);
    auto* m = new std::unordered_map<std::int32_t, tarsk::Key>();
    m->reserve(std::size(kTable));
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kTable)); ++i) {
      // Codes count from 1 in table order, so moving an entry changes its code: Alt is 1,
      // Backspace 2 and RightAlt 75. Alt stands at 45 too.
      m->emplace(i + 1, tarsk::Key(kTable[i]));
    }
    return m;
  }();
  return *map;
}

void set_raw_event_settings(std::optional<macsys::EventTapLocation> tap_location,
                            macsys::EventSourceRef source) {
  auto& settings = RAW_EVENT_SETTINGS();
  std::lock_guard lock(settings.mutex);
  settings.tap_location = tap_location;
  settings.source = std::move(source);
}

void record_key_state(const HeldKey& key, bool down) {
  auto& held = HELD_KEYS();
  if (down) {
    const auto now = macsys::main_queue().now();
    std::lock_guard lock(held.mutex);
    // A repeated key-down renews the time, so the timeout runs from the latest one.
    held.keys.insert_or_assign(key, now);
  } else {
    std::lock_guard lock(held.mutex);
    held.keys.erase(key);
  }
}

void fix_key_down_timeout(bool at_exit) { (void)release_timed_out(at_exit); }

void fix_key_down_timeout_at_exit() {
  // Only the first caller does the work; later ones return at once without waiting for it.
  if (released_at_exit().exchange(true)) return;
  const std::size_t queued = release_timed_out(true);
  // Inline releases are not counted, so the main queue's own thread does not wait here for itself.
  if (queued > 0) {
    // Queued releases are items behind everything queued before; the process may
    // end as soon as this returns, so wait until the queue has reached them.
    auto reached = macsys::main_queue().sync([] {}, kAtExitReleaseWait);
    if (!reached) {
      ZLOG_WARN(kLogTarget, "Held keys not released within {} ms: {}", kAtExitReleaseWait.count(),
                reached.error());
    }
  }
  ZLOG_INFO(kLogTarget, "fix_key_down_timeout_at_exit");
}

void release_held_key(HeldKey key) {
  if (const auto* raw = std::get_if<RawHeldKey>(&key)) {
    simulate_raw_event(quorl::RawKeyUp{quorl::RawKey{raw->kind, raw->code}});
    return;
  }
  const auto found = key_of(std::get<std::uint64_t>(key));
  if (!found) return;
  {
    auto& shared = tarsk::INPUT_CONTROLLER();
    // The lock covers the code lookup and the post, as both read the shared controller.
    std::lock_guard lock(shared.mutex);
    auto& controller = shared.controller;
    const std::uint16_t code = tarsk::keycode_for_key(controller, *found);
    if (controller.event_source) {
      auto event =
          macsys::event_system().create_keyboard_event(controller.event_source.get(), code, false);
      if (event && *event) {
        tarsk::post_input_event(controller.event_flags, controller.keep_event_flags,
                                std::move(*event), code);
      }
    }
  }
  ZLOG_DEBUG(kLogTarget, "Fixed {} timeout", tarsk::key_text(*found));
}

void simulate_raw_event(const quorl::RawEvent& event) {
  auto& settings = RAW_EVENT_SETTINGS();
  // Held until the event is posted, so new settings cannot arrive between conversion and posting.
  std::lock_guard lock(settings.mutex);
  // Raw events, held-key releases included, are dropped while no tap location is set.
  if (!settings.tap_location) return;
  // Without a source the events are made as the system makes them for a null one.
  auto converted = quorl::macos::quorl_event_to_cgevent(event, settings.source);
  if (!converted) return;  // discarded, as every conversion failure
  macsys::event_system().post(*settings.tap_location, std::move(*converted));
}

namespace test_hooks {
void reset_released_state() { released_at_exit().store(false); }
}  // namespace test_hooks

}  // namespace libzandorix::server::input_service
