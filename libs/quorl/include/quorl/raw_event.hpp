#pragma once

// Platform-neutral raw input events and their conversion to macOS events. The
// converter does not post: the caller posts what it returns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "macsys/cg_event.hpp"

namespace quorl {

// The 145 keys known by name, indexed 0..144.
enum class NamedKey : std::uint8_t {
  Alt, AltGr, Backspace, CapsLock, ControlLeft, ControlRight, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, MetaLeft, MetaRight, PageDown, PageUp, Return, RightArrow,
  ShiftLeft, ShiftRight, Space, Tab, UpArrow, PrintScreen, ScrollLock, Pause, NumLock,
  BackQuote, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9, Num0, Minus, Equal,
  KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP, LeftBracket, RightBracket,
  KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL, SemiColon, Quote, BackSlash,
  IntlBackslash, IntlRo, IntlYen, KanaMode,
  KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM, Comma, Dot, Slash, Insert,
  KpReturn, KpMinus, KpPlus, KpMultiply, KpDivide, KpDecimal, KpEqual, KpComma,
  Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9,
  VolumeUp, VolumeDown, VolumeMute, Lang1, Lang2, Lang3, Lang4, Lang5, Function, Apps,
  Cancel, Clear, Kana, Hangul, Junja, Final, Hanja, Hanji, Print, Select, Execute, Help,
  Sleep, Separator,
};
inline constexpr std::size_t kNamedKeyCount = 145;

// Member 145: a key known only by a 32-bit platform code.
struct UnknownKey {
  std::uint32_t code = 0;
  bool operator==(const UnknownKey&) const = default;
};

// Member 146: a raw key of a platform's kind.
inline constexpr std::uint16_t RAW_KEY_KIND_MAC = 4;
struct RawKey {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  bool operator==(const RawKey&) const = default;
};

// 147 members: named keys (0..144), the unknown key (145), the raw key (146).
using RawKeyCode = std::variant<NamedKey, UnknownKey, RawKey>;

// Index of `key` among the 147 members.
std::size_t raw_key_index(const RawKeyCode& key);

enum class RawButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

struct RawKeyDown { RawKeyCode key; };
struct RawKeyUp { RawKeyCode key; };
struct RawButtonDown { RawButton button; };
struct RawButtonUp { RawButton button; };
struct RawPointerMove { double x = 0; double y = 0; };  // global display coordinates
struct RawWheel { std::int64_t horizontal = 0; std::int64_t vertical = 0; };

// The kind is the alternative's index (0 key down .. 5 wheel).
using RawEvent =
    std::variant<RawKeyDown, RawKeyUp, RawButtonDown, RawButtonUp, RawPointerMove, RawWheel>;

struct SimulateError {
  static constexpr std::string_view text() { return "Could not simulate event"; }
  static constexpr std::string_view debug_name() { return "SimulateError"; }
};

// Flag masks of released keys: what a key-up keeps of its flags.
inline constexpr std::uint64_t kReleaseMaskFunction = 0x7F0100;  // no fn, no device bits
inline constexpr std::uint64_t kReleaseMaskHelp = 0x3F0100;      // also no help
inline constexpr std::uint64_t kReleaseMaskArrow = 0x5F0100;     // also no numeric pad

namespace macos {

// The macOS key code of a key other than the raw key; none for keys without one.
std::optional<std::uint16_t> quorl_keycode_for_key(const RawKeyCode& key);

// A new event for `event`, made from `source` (taken over and released here).
std::expected<macsys::EventRef, SimulateError> quorl_event_to_cgevent(
    const RawEvent& event, macsys::EventSourceRef source);

// Drops the numeric-pad flag from text keys.
macsys::EventRef clear_numeric_pad_flag(macsys::EventRef event, std::uint16_t keycode);
// Masks a key-up's flags by its key code, then clears the numeric-pad flag.
macsys::EventRef mask_release_flags(macsys::EventRef event, std::uint16_t keycode);

}  // namespace macos
}  // namespace quorl
