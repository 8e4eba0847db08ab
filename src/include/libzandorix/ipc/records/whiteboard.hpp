#pragma once

// The content of Data::Whiteboard: [id, event], the event a CustomEvent (a cursor
// report, Clear or Exit) as an adjacently tagged enum. The cursor record is
// written tagged with its own name: {"t":"Cursor","x":..,"y":..,"argb":..,
// "btns":..,"text":..}; readers pass over that inner "t" and also take the
// record as an array of its five values.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "libzandorix/ipc/records/f32.hpp"
#include "libzandorix/ipc/records/record_io.hpp"

namespace libzandorix::ipc {

struct Cursor {
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  bool operator==(const Cursor&) const = default;
};

namespace custom_event_variants {

struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};

}  // namespace custom_event_variants

struct CustomEvent {
  using Clear = custom_event_variants::Clear;
  using Exit = custom_event_variants::Exit;

  using Value = std::variant<Cursor, Clear, Exit>;
  Value value;

  static constexpr std::string_view kEnumName = "CustomEvent";
  static constexpr std::array<std::string_view, 3> kNames = {"Cursor", "Clear", "Exit"};
  bool operator==(const CustomEvent&) const = default;
};

// (id, event)
using WhiteboardContent = std::pair<std::string, CustomEvent>;

LIBZANDORIX_IPC_RECORD_IO(WhiteboardContent, whiteboard)

qem_common::json::ReadResult<CustomEvent> parse_custom_event(qem_common::json::Reader& r);
qem_common::json::ReadResult<CustomEvent> read_custom_event(qem_common::json::Value&& v);
void write_custom_event(qem_common::json::Output& out, const CustomEvent& event);

}  // namespace libzandorix::ipc
