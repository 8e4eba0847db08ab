#include "libzandorix/ipc/records/whiteboard.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

constexpr std::string_view kCursorExpecting = "struct Cursor";
constexpr std::string_view kCursorLength = "struct Cursor with 5 elements";
constexpr std::string_view kPair = "a tuple of size 2";
// Declaration order: the object's field names and the array form's order.
constexpr std::string_view kCursorFields[] = {"x", "y", "argb", "btns", "text"};

json::ReadStatus parse_cursor_field(std::size_t i, json::Reader& r, Cursor& c) {
  switch (i) {
    case 0:
    case 1: {
      auto f = parse_f32(r);
      if (!f) return std::unexpected(std::move(f.error()));
      (i == 0 ? c.x : c.y) = *f;
      return {};
    }
    case 2: {
      auto v = json::parse_u32(r);
      if (!v) return std::unexpected(std::move(v.error()));
      c.argb = *v;
      return {};
    }
    case 3: {
      auto v = json::parse_i32(r);
      if (!v) return std::unexpected(std::move(v.error()));
      c.btns = *v;
      return {};
    }
    default: {
      auto v = json::parse_string(r);
      if (!v) return std::unexpected(std::move(v.error()));
      c.text = std::move(*v);
      return {};
    }
  }
}

json::ReadStatus read_cursor_field(std::size_t i, json::Value&& v, Cursor& c) {
  switch (i) {
    case 0:
    case 1: {
      auto f = content_to_f32(v);
      if (!f) return std::unexpected(std::move(f.error()));
      (i == 0 ? c.x : c.y) = *f;
      return {};
    }
    case 2: {
      auto x = json::content_to_u32(v);
      if (!x) return std::unexpected(std::move(x.error()));
      c.argb = *x;
      return {};
    }
    case 3: {
      auto x = json::content_to_i32(v);
      if (!x) return std::unexpected(std::move(x.error()));
      c.btns = *x;
      return {};
    }
    default: {
      auto x = json::content_to_string(std::move(v));
      if (!x) return std::unexpected(std::move(x.error()));
      c.text = std::move(*x);
      return {};
    }
  }
}

// The cursor record: an object of its five fields (other members, its own "t"
// included, passed over) or an array of the five values.
struct CursorCodec {
  static json::ReadResult<Cursor> parse(json::Reader& r) {
    Cursor c;
    json::ReadStatus s;
    if (r.peek_ws() == '[') {
      s = json::parse_tuple(
          r, 5, kCursorExpecting, kCursorLength,
          [&](std::size_t i, json::Reader& rr) { return parse_cursor_field(i, rr, c); });
    } else {
      s = json::parse_struct(
          r, kCursorExpecting, kCursorFields,
          [&](std::size_t i, json::Reader& rr) { return parse_cursor_field(i, rr, c); });
    }
    if (!s) return std::unexpected(std::move(s.error()));
    return c;
  }
  static json::ReadResult<Cursor> read(json::Value&& v) {
    Cursor c;
    json::ReadStatus s;
    if (v.is_array()) {
      s = json::read_tuple(
          std::move(v), 5, kCursorExpecting, kCursorLength,
          [&](std::size_t i, json::Value&& e) { return read_cursor_field(i, std::move(e), c); });
    } else {
      s = json::read_struct(
          std::move(v), kCursorExpecting, kCursorFields,
          [&](std::size_t i, json::Value&& e) { return read_cursor_field(i, std::move(e), c); });
    }
    if (!s) return std::unexpected(std::move(s.error()));
    return c;
  }
  static void write(json::Output& out, const Cursor& c) {
    auto obj = json::ObjectWriter::open(out);
    json::write_string_field(obj, "t", "Cursor");
    write_f32_field(obj, "x", c.x);
    write_f32_field(obj, "y", c.y);
    json::write_u32_field(obj, "argb", c.argb);
    json::write_i32_field(obj, "btns", c.btns);
    json::write_string_field(obj, "text", c.text);
    obj.close();
  }
};

constexpr json::Variant<CustomEvent> kVariants[] = {
    records::whole_variant<CustomEvent, 0, CursorCodec>(),
    records::unit_variant<CustomEvent, 1>(),
    records::unit_variant<CustomEvent, 2>(),
};
constexpr json::TaggedEnum<CustomEvent> kEnum{"CustomEvent", "adjacently tagged enum CustomEvent",
                                              kVariants, &records::alt_index<CustomEvent>};

}  // namespace

json::ReadResult<CustomEvent> parse_custom_event(json::Reader& r) {
  return json::parse_tagged(kEnum, r);
}
json::ReadResult<CustomEvent> read_custom_event(json::Value&& v) {
  return json::read_tagged(kEnum, std::move(v));
}
void write_custom_event(json::Output& out, const CustomEvent& event) {
  json::write_tagged(kEnum, event, out);
}

json::ReadResult<WhiteboardContent> parse_whiteboard_content(json::Reader& r) {
  WhiteboardContent out;
  auto s = json::parse_tuple(r, 2, kPair, kPair,
                             [&](std::size_t i, json::Reader& rr) -> json::ReadStatus {
                               if (i == 0) {
                                 auto id = json::parse_string(rr);
                                 if (!id) return std::unexpected(std::move(id.error()));
                                 out.first = std::move(*id);
                               } else {
                                 auto ev = parse_custom_event(rr);
                                 if (!ev) return std::unexpected(std::move(ev.error()));
                                 out.second = std::move(*ev);
                               }
                               return {};
                             });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

json::ReadResult<WhiteboardContent> read_whiteboard_content(json::Value&& v) {
  WhiteboardContent out;
  auto s = json::read_tuple(std::move(v), 2, kPair, kPair,
                            [&](std::size_t i, json::Value&& e) -> json::ReadStatus {
                              if (i == 0) {
                                auto id = json::content_to_string(std::move(e));
                                if (!id) return std::unexpected(std::move(id.error()));
                                out.first = std::move(*id);
                              } else {
                                auto ev = read_custom_event(std::move(e));
                                if (!ev) return std::unexpected(std::move(ev.error()));
                                out.second = std::move(*ev);
                              }
                              return {};
                            });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

void write_whiteboard(json::Output& out, const WhiteboardContent& v) {
  out.push_back('[');
  json::write_string(out, v.first);
  out.push_back(',');
  write_custom_event(out, v.second);
  out.push_back(']');
}

void write_whiteboard_content(json::ObjectWriter& message, const WhiteboardContent& v) {
  write_whiteboard(message.key("c"), v);
}

}  // namespace libzandorix::ipc
