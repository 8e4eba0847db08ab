#pragma once

// The library's key enumeration: 80 plain keys, then a key that types one
// character through the current keyboard layout, then a platform key code.

#include <cstdint>
#include <string>

namespace tarsk {

// Plain members in their fixed order (tables elsewhere are indexed by it), then
// `Layout` and `Raw`.
enum class KeyKind : std::uint8_t {
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift, Space,
  Super, Tab, UpArrow, Windows,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print,
  Execute, Snapshot, Insert, Help, Sleep, Separator, VolumeUp, VolumeDown, Mute, Scroll,
  NumLock, RWin, Apps, Multiply, Add, Subtract, Decimal, Divide, Equals, NumpadEnter,
  RightShift, RightControl, RightAlt,
  Layout,
  Raw,
};

inline constexpr std::size_t kPlainKeyCount = 80;

struct Key {
  KeyKind kind = KeyKind::Alt;
  char32_t character = 0;  // Layout only
  std::uint16_t raw = 0;   // Raw only

  constexpr Key() = default;
  constexpr Key(KeyKind k) : kind(k) {}  // NOLINT: plain members convert implicitly
  static constexpr Key layout(char32_t c) {
    Key key(KeyKind::Layout);
    key.character = c;
    return key;
  }
  static constexpr Key raw_code(std::uint16_t code) {
    Key key(KeyKind::Raw);
    key.raw = code;
    return key;
  }

  friend constexpr bool operator==(const Key& a, const Key& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == KeyKind::Layout) return a.character == b.character;
    if (a.kind == KeyKind::Raw) return a.raw == b.raw;
    return true;
  }
};

// The member name; `Layout('a')` with the character, `Raw(300)` with the code.
// Control characters, the quote and the backslash appear escaped (`'\0'`, `'\''`,
// `'\u{7f}'`), so a log line never carries them raw.
std::string key_text(const Key& key);

}  // namespace tarsk
