#pragma once

// The contents of Data::Keyboard (a DataKeyboard: type a text, or press,
// release, click or query one key) and Data::KeyboardResponse (the state of the
// key asked for), and Key, the keys they name. Both are adjacently tagged enums;
// a named key is written as its name, Layout as {"Layout":"a"} and Raw as
// {"Raw":65}.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "libzandorix/ipc/records/record_io.hpp"

namespace libzandorix::ipc {

struct Key {
  // Declaration order, which is also the order of the names below. The
  // function keys stand in text order: F1, F10, F11, F12, F2 ... F9.
  enum class Code : std::uint8_t {
    Alt,
    Backspace,
    CapsLock,
    Command,
    Control,
    Delete,
    DownArrow,
    End,
    Escape,
    F1,
    F10,
    F11,
    F12,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    Home,
    LeftArrow,
    Meta,
    Option,
    PageDown,
    PageUp,
    Return,
    RightArrow,
    Shift,
    Space,
    Super,
    Tab,
    UpArrow,
    Windows,
    Numpad0,
    Numpad1,
    Numpad2,
    Numpad3,
    Numpad4,
    Numpad5,
    Numpad6,
    Numpad7,
    Numpad8,
    Numpad9,
    Cancel,
    Clear,
    Pause,
    Kana,
    Hangul,
    Junja,
    Final,
    Hanja,
    Kanji,
    Convert,
    Select,
    Print,
    Execute,
    Snapshot,
    Insert,
    Help,
    Sleep,
    Separator,
    VolumeUp,
    VolumeDown,
    Mute,
    Scroll,
    NumLock,
    RWin,
    Apps,
    Multiply,
    Add,
    Subtract,
    Decimal,
    Divide,
    Equals,
    NumpadEnter,
    RightShift,
    RightControl,
    RightAlt,
    Layout,  // a character of the keyboard layout
    Raw,     // a raw 16-bit key code
  };
  static constexpr std::size_t kNamedCount = 80;
  static constexpr std::array<std::string_view, 82> kNames = {
      "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
      "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
      "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
      "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
      "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
      "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
      "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
      "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
      "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
      "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
      "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
      "RightShift", "RightControl", "RightAlt", "Layout",  "Raw"};

  Code code = Code::Alt;
  char32_t ch = 0;        // Layout only: a Unicode scalar value
  std::uint16_t raw = 0;  // Raw only

  static constexpr Key named(Code c) { return Key{c, 0, 0}; }
  static constexpr Key layout(char32_t c) { return Key{Code::Layout, c, 0}; }
  static constexpr Key raw_code(std::uint16_t k) { return Key{Code::Raw, 0, k}; }
  bool operator==(const Key&) const = default;
};

namespace keyboard_variants {

struct Sequence {
  std::string value;
  bool operator==(const Sequence&) const = default;
};
struct KeyDown {
  Key value;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  Key value;
  bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
  Key value;
  bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
  Key value;
  bool operator==(const GetKeyState&) const = default;
};

}  // namespace keyboard_variants

struct DataKeyboard {
  using Sequence = keyboard_variants::Sequence;
  using KeyDown = keyboard_variants::KeyDown;
  using KeyUp = keyboard_variants::KeyUp;
  using KeyClick = keyboard_variants::KeyClick;
  using GetKeyState = keyboard_variants::GetKeyState;

  using Value = std::variant<Sequence, KeyDown, KeyUp, KeyClick, GetKeyState>;
  Value value;

  static constexpr std::string_view kEnumName = "DataKeyboard";
  static constexpr std::array<std::string_view, 5> kNames = {"Sequence", "KeyDown", "KeyUp",
                                                             "KeyClick", "GetKeyState"};
  bool operator==(const DataKeyboard&) const = default;
};

namespace keyboard_response_variants {

struct GetKeyState {
  bool value = false;
  bool operator==(const GetKeyState&) const = default;
};

}  // namespace keyboard_response_variants

struct DataKeyboardResponse {
  using GetKeyState = keyboard_response_variants::GetKeyState;

  using Value = std::variant<GetKeyState>;
  Value value;

  static constexpr std::string_view kEnumName = "DataKeyboardResponse";
  static constexpr std::array<std::string_view, 1> kNames = {"GetKeyState"};
  bool operator==(const DataKeyboardResponse&) const = default;
};

LIBZANDORIX_IPC_RECORD_IO(DataKeyboard, keyboard)
LIBZANDORIX_IPC_RECORD_IO(DataKeyboardResponse, keyboard_response)

// A key: its name as a string, or an object with one member (the name, and null
// for a named key, a one-character string for Layout, an integer 0 to 65535 for
// Raw). From buffered content a named key's member may also hold {}.
qem_common::json::ReadResult<Key> parse_key(qem_common::json::Reader& r);
qem_common::json::ReadResult<Key> read_key(qem_common::json::Value&& v);
void write_key(qem_common::json::Output& out, const Key& key);

}  // namespace libzandorix::ipc
