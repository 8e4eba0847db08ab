/*
 * Converts one platform-neutral input event into a macOS event, choosing the path by the event's
 * alternative. Keys are first looked up as macOS key codes, and the created event then has its
 * flags corrected. Buttons first need the current pointer position, while moves and wheel amounts
 * go straight to event creation. Each failure ends as the same SimulateError, with no detail about
 * the cause, and nothing is kept between calls.
 */
#include <array>
#include <limits>

#include "qem_common/log.hpp"
#include "quorl/raw_event.hpp"

namespace quorl {

// The enumerators start at 0 without gaps, so a named key's value is its index: KeyA gives 76. An
// UnknownKey gives 145 and a RawKey 146, whatever code they carry.
std::size_t raw_key_index(const RawKeyCode& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return static_cast<std::size_t>(*named);
  return std::holds_alternative<UnknownKey>(key) ? kNamedKeyCount : kNamedKeyCount + 1;
}

namespace macos {
namespace {

constexpr std::string_view kLogTarget = "quorl::macos::simulate";

// kNamedKeyCodes is read by position, so an enumerator added or removed shifts every later key
// onto a wrong code. These checks pin the last key and two in between.
static_assert(static_cast<std::size_t>(NamedKey::Separator) + 1 == kNamedKeyCount);
static_assert(static_cast<std::size_t>(NamedKey::KeyA) == 76);
static_assert(static_cast<std::size_t>(NamedKey::VolumeUp) == 121);

// Entries are wider than a key code so that this marker lies outside the 16-bit range. 0 could not
// serve, because it is the code of KeyA.
constexpr std::int32_t X = -1;  // no macOS key code

// macOS virtual key codes of the named keys, by index.
constexpr std::array<std::int32_t, kNamedKeyCount> kNamedKeyCodes = {
    58,  61,  51,  57,  59,  62,  117, 125, 119, 53,   // 0..9
    122, 109, 103, 111, 105, 107, 113, 106, 64,  79,   // 10..19
    80,  90,  X,   X,   X,   X,   120, 99,  118, 96,   // 20..29
    97,  98,  100, 101, 115, 123, 55,  54,  121, 116,  // 30..39
    36,  124, 56,  60,  49,  48,  126, X,   X,   X,    // 40..49
    71,  50,  18,  19,  20,  21,  23,  22,  26,  28,   // 50..59
    25,  29,  27,  24,  12,  13,  14,  15,  17,  16,   // 60..69
    32,  34,  31,  35,  33,  30,  0,   1,   2,   3,    // 70..79
    5,   4,   38,  40,  37,  41,  39,  42,  10,  94,   // 80..89
    93,  X,   6,   7,   8,   9,   11,  45,  46,  43,   // 90..99
    47,  44,  114, 76,  78,  69,  67,  75,  65,  81,   // 100..109
    95,  82,  83,  84,  85,  86,  87,  88,  89,  91,   // 110..119
    92,  72,  73,  74,  104, 102, X,   X,   X,   63,   // 120..129
    110, X,   X,   X,   X,   X,   X,   X,   X,   X,    // 130..139
    X,   X,   X,   X,   X};                          // 140..144

// Codes 0 to 50 count except Return (36) and Tab (48); 93 and 94 are IntlYen and IntlRo. Keypad
// codes lie outside, so those keys keep their numeric-pad flag.
bool is_text_key(std::uint16_t code) {
  return (code < 51 && code != 36 && code != 48) || code == 93 || code == 94;
}

// No mask means the flags are not masked, as for letters and modifiers. An arrow released with
// flags 0xA00100 keeps 0xA00100 & 0x5F0100 = 0x100, losing both the fn and the numeric-pad bit.
std::optional<std::uint64_t> release_mask(std::uint16_t code) {
  switch (code) {
    case 64: case 71: case 79: case 80:
    case 96: case 97: case 98: case 99: case 100: case 101:
    case 103: case 105: case 106: case 107: case 109: case 111: case 113:
    case 115: case 116: case 117: case 118: case 119: case 120: case 121: case 122:
    case 129: case 130: case 131: case 144: case 145:
      return kReleaseMaskFunction;
    case 114:
      return kReleaseMaskHelp;
    case 123: case 124: case 125: case 126:
      return kReleaseMaskArrow;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint16_t> keycode_of(const RawKeyCode& key) {
  // Raw keys are settled here because quorl_keycode_for_key returns none for them. A raw key of
  // another kind is refused, since its code could mean a different key on macOS.
  if (const auto* raw = std::get_if<RawKey>(&key)) {
    if (raw->kind != RAW_KEY_KIND_MAC) return std::nullopt;
    return raw->code;
  }
  return quorl_keycode_for_key(key);
}

// The pointer position, read from a fresh event of the HID system state.
std::optional<macsys::Point> pointer_position() {
  auto& system = macsys::event_system();
  auto source = system.create_source(macsys::EventSourceStateId::HIDSystemState);
  if (!source || !*source) return std::nullopt;
  // A newly created event carries the pointer's current location, so it only has to be read, not
  // posted.
  auto event = system.create_event(source->get());
  if (!event || !*event) return std::nullopt;
  return (*event)->location;
}

using Converted = std::expected<macsys::EventRef, SimulateError>;

Converted require(macsys::Result<macsys::EventRef> made) {
  // The call can report an error or succeed with a null reference. Folding both into SimulateError
  // lets callers use the event without a null check.
  if (!made || !*made) return std::unexpected(SimulateError{});
  return std::move(*made);
}

Converted convert_key(const RawKeyCode& key, bool down, const macsys::EventSource* source) {
  const auto code = keycode_of(key);
  if (!code) return std::unexpected(SimulateError{});
  auto event = require(macsys::event_system().create_keyboard_event(source, *code, down));
  if (!event) return event;
  return down ? clear_numeric_pad_flag(std::move(*event), *code)
              : mask_release_flags(std::move(*event), *code);
}

Converted convert_button(RawButton button, bool down, const macsys::EventSource* source) {
  // Button events bring no coordinates, but a macOS mouse event needs them, so the click lands
  // where the pointer is now.
  const auto position = pointer_position();
  if (!position) return std::unexpected(SimulateError{});
  macsys::EventType type;
  switch (button) {
    case RawButton::Left:
      type = down ? macsys::EventType::LeftMouseDown : macsys::EventType::LeftMouseUp;
      break;
    case RawButton::Right:
      type = down ? macsys::EventType::RightMouseDown : macsys::EventType::RightMouseUp;
      break;
    // Middle, Back and Forward have no conversion and fail rather than act as another button.
    default:
      return std::unexpected(SimulateError{});
  }
  return require(macsys::event_system().create_mouse_event(source, type, *position, 0));
}

// Must be checked before narrowing: 2147483648 is one past the limit and would become -2147483648
// in the cast.
bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::optional<std::uint16_t> quorl_keycode_for_key(const RawKeyCode& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    const std::int32_t code = kNamedKeyCodes[static_cast<std::size_t>(*named)];
    if (code == X) return std::nullopt;
    return static_cast<std::uint16_t>(code);
  }
  if (const auto* unknown = std::get_if<UnknownKey>(&key)) {
    // Only the low 16 bits count: 0x1007B becomes 0x7B, that is 123, the left arrow.
    return static_cast<std::uint16_t>(unknown->code & 0xFFFF);
  }
  return std::nullopt;
}

std::expected<macsys::EventRef, SimulateError> quorl_event_to_cgevent(
    const RawEvent& event, macsys::EventSourceRef source) {
  // The source is released when this call returns, whatever the outcome.
  const macsys::EventSourceRef held = std::move(source);
  const macsys::EventSource* s = held.get();
  return std::visit(
      [s](const auto& e) -> Converted {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RawKeyDown>) {
          return convert_key(e.key, true, s);
        } else if constexpr (std::is_same_v<E, RawKeyUp>) {
          return convert_key(e.key, false, s);
        } else if constexpr (std::is_same_v<E, RawButtonDown>) {
          return convert_button(e.button, true, s);
        } else if constexpr (std::is_same_v<E, RawButtonUp>) {
          return convert_button(e.button, false, s);
        } else if constexpr (std::is_same_v<E, RawPointerMove>) {
          return require(macsys::event_system().create_mouse_event(
              s, macsys::EventType::MouseMoved, macsys::Point{e.x, e.y}, 0));
        } else {
          // One amount out of range refuses the whole event; neither axis is clamped.
          if (!fits_i32(e.vertical) || !fits_i32(e.horizontal)) {
            return std::unexpected(SimulateError{});
          }
          // The vertical amount goes first, the reverse of RawWheel's field order; swapping them
          // would scroll along the wrong axis.
          return require(macsys::event_system().create_scroll_wheel_event(
              s, macsys::ScrollEventUnit::Pixel, 2, static_cast<std::int32_t>(e.vertical),
              static_cast<std::int32_t>(e.horizontal), 0));
        }
      },
      event);
}

macsys::EventRef clear_numeric_pad_flag(macsys::EventRef event, std::uint16_t keycode) {
  if (event && is_text_key(keycode) && (event->flags & macsys::event_flags::kNumericPad) != 0) {
    ZLOG_DEBUG(kLogTarget, "Clearing NumericPad flag from macOS text key {}", keycode);
    event->flags &= ~macsys::event_flags::kNumericPad;
  }
  return event;
}

macsys::EventRef mask_release_flags(macsys::EventRef event, std::uint16_t keycode) {
  if (event) {
    // No code with a release mask is a text key, so for a given key at most one of the two steps
    // changes the flags.
    if (const auto mask = release_mask(keycode)) event->flags &= *mask;
  }
  return clear_numeric_pad_flag(std::move(event), keycode);
}

}  // namespace macos
}  // namespace quorl
