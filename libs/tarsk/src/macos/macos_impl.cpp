/*
 * Finds the macOS key code for a key or character and posts finished input events. Plain keys come
 * from a fixed table; characters are looked up in a map built from the current keyboard layout,
 * and those it lacks fall back to an ANSI table. The maps collect in the controller by layout id,
 * so later lookups reuse them. Even a lookup can therefore write to the controller, so the shared
 * one needs its mutex held.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"
#include "macsys/double_click.hpp"
#include "tarsk/input_controller.hpp"

namespace tarsk {
namespace {

constexpr std::string_view kLogTarget = "tarsk::macos::macos_impl";

// 0 cannot mean "no key", since it is the code of the letter a.
constexpr std::uint16_t N = kNoKeyCode;

// Virtual key codes of the plain members, in member order.
constexpr std::array<std::uint16_t, kPlainKeyCount> kPlainKeyCodes = {
    58,  51,  57,  55,  59,  117, 125, 119, 53,  122,  // Alt .. F1
    109, 103, 111, 120, 99,  118, 96,  97,  98,  100,  // F10 .. F8
    101, 115, 123, 55,  58,  121, 116, 36,  124, 56,   // F9 .. Shift
    49,  55,  48,  126, 55,  82,  83,  84,  85,  86,   // Space .. Numpad4
    87,  88,  89,  91,  92,  N,   71,  N,   N,   N,    // Numpad5 .. Hangul
    N,   N,   N,   N,   N,   N,   N,   N,   105, N,    // Junja .. Insert
    114, N,   N,   72,  73,  74,  N,   71,  54,  N,    // Help .. Apps
    67,  69,  78,  65,  75,  81,  76,  60,  62,  61};  // Multiply .. RightAlt

// Characters 39 ('\'') to 122 ('z') on an ANSI keyboard.
constexpr char32_t kFallbackFirst = 39;
constexpr char32_t kFallbackLast = 122;
// Filling with N first matters: a character without its own entry, such as ':' or 'A', must read
// as no key and not as 0, the letter a. Entries are offset by 39, so 'a' (97) sits at 58.
constexpr auto kAnsiFallbackKeycodes = [] {
  std::array<std::uint16_t, kFallbackLast - kFallbackFirst + 1> t{};
  t.fill(N);
  auto set = [&t](char32_t c, std::uint16_t code) { t[c - kFallbackFirst] = code; };
  set('\'', 39);
  set(',', 43);
  set('-', 27);
  set('.', 47);
  set('/', 44);
  // Listed from '0' upward. The codes do not follow the digits: '5' is 23 and '6' is 22.
  constexpr std::uint16_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (char32_t d = 0; d < 10; ++d) set('0' + d, digits[d]);
  set(';', 41);
  set('=', 24);
  set('[', 33);
  set('\\', 42);
  set(']', 30);
  set('`', 50);
  constexpr std::uint16_t letters[] = {0,  11, 8,  2,  14, 3,  5,  4, 34, 38, 40, 37, 46,
                                       45, 31, 35, 12, 15, 1,  17, 32, 9, 13, 7,  16, 6};
  for (char32_t l = 0; l < 26; ++l) set('a' + l, letters[l]);
  return t;
}();

std::uint16_t ansi_fallback(char32_t c) {
  // Must come before the subtraction: a space (32) would wrap to a huge unsigned index.
  if (c < kFallbackFirst || c > kFallbackLast) return N;
  return kAnsiFallbackKeycodes[c - kFallbackFirst];
}

// Keys whose code is the same on every layout.
bool skips_layout(char32_t c) {
  // Each of these has an entry in the ANSI table, so the lookup succeeds without asking for an
  // input source: '1' gives 18 on every layout.
  return c == '-' || c == '.' || c == '/' || c == '=' || (c >= '0' && c <= '9');
}

// The first source that has layout data, as the system offers them.
macsys::InputSourceRef find_layout_source() {
  auto& sources = macsys::text_input_sources();
  macsys::InputSourceRef candidates[] = {
      sources.current_keyboard_input_source(),
      nullptr,
      nullptr,
  };
  // The current source can be an input method without layout data; only then is the next one
  // asked.
  if (candidates[0] && candidates[0]->has_unicode_layout) return candidates[0];
  candidates[1] = sources.current_keyboard_layout_input_source();
  if (candidates[1] && candidates[1]->has_unicode_layout) return candidates[1];
  candidates[2] = sources.current_ascii_capable_keyboard_layout_input_source();
  if (candidates[2] && candidates[2]->has_unicode_layout) return candidates[2];
  return nullptr;
}

// The source id as the system converts it into a 255-byte buffer: fails when it does
// not fit; read up to its first NUL; must be UTF-8.
std::optional<std::string> layout_id_of(const macsys::InputSource& source) {
  constexpr std::size_t kIdBuffer = 255;
  // One byte of the buffer goes to the closing NUL, so 254 bytes fit and 255 fail. The full length
  // counts, even when a NUL cuts the id shorter below.
  if (!source.source_id || source.source_id->size() >= kIdBuffer) return std::nullopt;
  std::string id = source.source_id->substr(0, source.source_id->find('\0'));
  if (!qem_common::json::is_valid_utf8(id)) return std::nullopt;
  return id;
}

// The first character of UTF-16 text that must be valid as a whole.
std::optional<char32_t> first_char(std::span<const char16_t> units) {
  std::optional<char32_t> first;
  // Reads on after the first character, because a broken surrogate later in the text must reject
  // all of it.
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) {
        return std::nullopt;
      }
      // The pair 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return std::nullopt;
    }
    if (!first) first = c;
  }
  return first;
}

std::uint32_t interval_ms_from(double seconds) {
  // Clamped before the cast, because converting a double outside the 32-bit range is undefined.
  // 0.5 seconds gives 500.
  const double ms = std::clamp(seconds * 1000.0, 0.0,
                               static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

InputController InputController::create() {
  std::uint32_t interval = kDefaultDoubleClickIntervalMs;
  auto answer = macsys::double_click_interval_source().double_click_interval();
  if (!answer) {
    ZLOG_ERROR(kLogTarget, "doubleClickInterval raised an exception: {}", answer.error());
    std::abort();
  }
  // No answer, 0 or a negative interval leaves the default of 500 ms.
  if (answer->has_value() && **answer > 0) {
    interval = interval_ms_from(**answer);
    ZLOG_INFO(kLogTarget, "double click interval: {}ms", interval);
  }
  InputController controller;
  if (auto source =
          macsys::event_system().create_source(macsys::EventSourceStateId::CombinedSessionState)) {
    controller.event_source = std::move(*source);
  }
  controller.double_click_interval_ms = interval;
  return controller;
}

SharedInputController& INPUT_CONTROLLER() {
  // The object is never deleted, so no destructor runs at process exit while another thread may
  // still use it. The static is initialized once even when threads race for it.
  static auto* shared = new SharedInputController{{}, InputController::create()};
  return *shared;
}

std::uint16_t keycode_for_key(InputController& controller, const Key& key) {
  switch (key.kind) {
    case KeyKind::Layout:
      return keycode_for_char(controller, key.character);
    case KeyKind::Raw:
      return key.raw;
    default:
      return kPlainKeyCodes[static_cast<std::size_t>(key.kind)];
  }
}

std::uint16_t keycode_for_char(InputController& controller, char32_t c) {
  if (!skips_layout(c)) {
    if (macsys::InputSourceRef source = find_layout_source();
        source && source->layout) {
      if (std::optional<std::string> id = layout_id_of(*source)) {
        std::optional<std::uint16_t> found;
        // A cached map that lacks the character is not rebuilt; the lookup goes on to the ANSI
        // table.
        if (auto it = controller.layout_keymaps.find(*id); it != controller.layout_keymaps.end()) {
          if (auto hit = it->second.find(c); hit != it->second.end()) found = hit->second;
        } else {
          LayoutKeymap keymap = build_layout_keymap(*id, *source->layout);
          // The lookup has to precede the move into the cache on the next line.
          if (auto hit = keymap.find(c); hit != keymap.end()) found = hit->second;
          controller.layout_keymaps.insert_or_assign(std::move(*id), std::move(keymap));
        }
        if (found) return *found;
      }
    }
  }
  return ansi_fallback(c);
}

LayoutKeymap build_layout_keymap(std::string_view layout_id, const macsys::KeyLayoutTable& data) {
  ZLOG_INFO(kLogTarget, "Create keyboard map for {}", layout_id);
  constexpr std::uint32_t kTranslateOptions = 0x80000000;
  constexpr std::uint16_t kKeyCodes = 128;
  const std::uint32_t keyboard_type = macsys::text_input_sources().keyboard_type();
  std::uint32_t dead_key_state = 0;
  LayoutKeymap keymap;
  for (std::uint16_t k = 0; k < kKeyCodes; ++k) {
    std::array<char16_t, 4> units{};
    // Reset for each key, so a translation that fails cannot leave the previous key's text in
    // place.
    std::size_t length = 0;
    // The status is not used: a failed translation yields no text.
    (void)macsys::key_translate(data, k, macsys::kKeyActionDisplay, 0, keyboard_type,
                                kTranslateOptions, dead_key_state, units, length);
    if (length == 0) continue;
    if (auto c = first_char(std::span<const char16_t>(units.data(), length))) {
      // If codes 18 and 83 both type the same character, 83 stays.
      keymap.insert_or_assign(*c, k);
    }
  }
  return keymap;
}

void post_input_event(std::uint64_t flags, bool keep_flags, macsys::EventRef event,
                      std::uint16_t code) {
  if (!event) return;
  constexpr std::uint16_t kKeepOwnFlagsWhenZero = 103;  // F11
  // The flags are replaced, not merged. With `keep_flags` false, only code 103 with flags 0 leaves
  // the event's own flags in place.
  if (!keep_flags && (code != kKeepOwnFlagsWhenZero || flags != 0)) event->flags = flags;
  // Has to happen before posting, which gives the event away.
  macsys::set_integer_value_field(*event, macsys::kEventSourceUserData, InjectedEventUserData);
  macsys::event_system().post(macsys::EventTapLocation::HIDEventTap, std::move(event));
}

}  // namespace tarsk
