/*
 * Writes a key as text fit for a log line. Plain keys are looked up by position in a name table,
 * while the two kinds that carry a value show it, as a quoted character or a number. Characters
 * are escaped or encoded on the way, so the result is valid UTF-8 whatever value the key holds.
 */
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "tarsk/key.hpp"

namespace tarsk {
namespace {

// Read by the numeric value of KeyKind, so the order must match the enumeration: Alt is entry 0
// and RightAlt entry 79. Too few names would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, kPlainKeyCount> kNames = {
    "Alt",       "Backspace",  "CapsLock",  "Command",    "Control",      "Delete",
    "DownArrow", "End",        "Escape",    "F1",         "F10",          "F11",
    "F12",       "F2",         "F3",        "F4",         "F5",           "F6",
    "F7",        "F8",         "F9",        "Home",       "LeftArrow",    "Meta",
    "Option",    "PageDown",   "PageUp",    "Return",     "RightArrow",   "Shift",
    "Space",     "Super",      "Tab",       "UpArrow",    "Windows",      "Numpad0",
    "Numpad1",   "Numpad2",    "Numpad3",   "Numpad4",    "Numpad5",      "Numpad6",
    "Numpad7",   "Numpad8",    "Numpad9",   "Cancel",     "Clear",        "Pause",
    "Kana",      "Hangul",     "Junja",     "Final",      "Hanja",        "Kanji",
    "Convert",   "Select",     "Print",     "Execute",    "Snapshot",     "Insert",
    "Help",      "Sleep",      "Separator", "VolumeUp",   "VolumeDown",   "Mute",
    "Scroll",    "NumLock",    "RWin",      "Apps",       "Multiply",     "Add",
    "Subtract",  "Decimal",    "Divide",    "Equals",     "NumpadEnter",  "RightShift",
    "RightControl", "RightAlt"};

// Layout and Raw must come right after the plain members, because key_text uses any other kind as
// an index into kNames without a range check.
static_assert(static_cast<std::size_t>(KeyKind::Layout) == kPlainKeyCount);
static_assert(static_cast<std::size_t>(KeyKind::Raw) == kPlainKeyCount + 1);

// Expects a valid code point; quoted_char escapes surrogates and values above 0x10FFFF before they
// get here. U+00E9 becomes the two bytes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        append_utf8(out, c);
      }
  }
  out += "'";
  return out;
}

}  // namespace

std::string key_text(const Key& key) {
  switch (key.kind) {
    case KeyKind::Layout:
      return "Layout(" + quoted_char(key.character) + ")";
    case KeyKind::Raw:
      return fmt::format("Raw({})", key.raw);
    default:
      return std::string(kNames[static_cast<std::size_t>(key.kind)]);
  }
}

}  // namespace tarsk
