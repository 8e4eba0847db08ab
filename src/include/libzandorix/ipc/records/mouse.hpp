#pragma once

// The contents of Data::Mouse (a DataMouse pointer request) and Data::Control (a
// DataControl display request), and PointerButton, the button names. DataMouse
// and DataControl are adjacently tagged enums; a PointerButton is written as its
// name, a bare string.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "libzandorix/ipc/records/record_io.hpp"

namespace libzandorix::ipc {

enum class PointerButton : std::uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight,
};
inline constexpr std::array<std::string_view, 9> kPointerButtonNames = {
    "Left",     "Middle",     "Right",      "Back",       "Forward",
    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};

namespace mouse_variants {

struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct Down {
  PointerButton value = PointerButton::Left;
  bool operator==(const Down&) const = default;
};
struct Up {
  PointerButton value = PointerButton::Left;
  bool operator==(const Up&) const = default;
};
struct Click {
  PointerButton value = PointerButton::Left;
  bool operator==(const Click&) const = default;
};
struct ScrollX {
  std::int32_t value = 0;
  bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
  std::int32_t value = 0;
  bool operator==(const ScrollY&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};

}  // namespace mouse_variants

struct DataMouse {
  // The two integers of MoveTo and MoveRelative, first element first.
  using MoveTo = mouse_variants::MoveTo;
  using MoveRelative = mouse_variants::MoveRelative;
  using Down = mouse_variants::Down;
  using Up = mouse_variants::Up;
  using Click = mouse_variants::Click;
  using ScrollX = mouse_variants::ScrollX;
  using ScrollY = mouse_variants::ScrollY;
  using Refresh = mouse_variants::Refresh;

  using Value = std::variant<MoveTo, MoveRelative, Down, Up, Click, ScrollX, ScrollY, Refresh>;
  Value value;

  static constexpr std::string_view kEnumName = "DataMouse";
  static constexpr std::array<std::string_view, 8> kNames = {
      "MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh"};
  bool operator==(const DataMouse&) const = default;
};

namespace control_variants {

struct Resolution {
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  bool operator==(const Resolution&) const = default;
};

}  // namespace control_variants

struct DataControl {
  using Resolution = control_variants::Resolution;

  using Value = std::variant<Resolution>;
  Value value;

  static constexpr std::string_view kEnumName = "DataControl";
  static constexpr std::array<std::string_view, 1> kNames = {"Resolution"};
  bool operator==(const DataControl&) const = default;
};

LIBZANDORIX_IPC_RECORD_IO(DataMouse, mouse)
LIBZANDORIX_IPC_RECORD_IO(DataControl, control)

qem_common::json::ReadResult<PointerButton> parse_pointer_button(qem_common::json::Reader& r);
qem_common::json::ReadResult<PointerButton> read_pointer_button(qem_common::json::Value&& v);
// The member "c" with the button's name (",", unless the object has no member yet).
void write_pointer_button(qem_common::json::ObjectWriter& obj, PointerButton button);

}  // namespace libzandorix::ipc
