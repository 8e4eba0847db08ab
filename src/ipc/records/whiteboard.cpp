/*
 * Reads and writes whiteboard messages, which pair an id string with a tagged event. The event
 * table sends cursor events to a codec of their own and treats the other two as bare tags. Nested
 * codecs do the work: the pair calls the event table, and that calls the cursor codec, which uses
 * the field table. Reading accepts more forms of a cursor than writing produces.
 */
#include "libzandorix/ipc/records/whiteboard.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

// Gives the free float functions the parse, read and write shape that the field table expects of a
// codec.
struct F32Codec {
  static json::ReadResult<float> parse(json::Reader& r) { return parse_f32(r); }
  static json::ReadResult<float> read(json::Value&& v) { return content_to_f32(v); }
  static void write(json::Output& out, float v) { write_f32(out, v); }
};

// Declaration order: the object's field names and the array form's order.
constexpr records::RecordTable kCursor{"struct Cursor", "struct Cursor with 5 elements",
                                       std::array{
                                           records::field<&Cursor::x, F32Codec>("x"),
                                           records::field<&Cursor::y, F32Codec>("y"),
                                           records::field<&Cursor::argb>("argb"),
                                           records::field<&Cursor::btns>("btns"),
                                           records::field<&Cursor::text>("text"),
                                       }};

// The cursor record: an object of its five fields (other members, its own "t"
// included, passed over) or an array of the five values; written as the object
// with its "t" first.
struct CursorCodec {
  // The peek consumes no more than whitespace, so the chosen parser still finds the opening
  // bracket. Input that is neither array nor object goes to parse_record, which then has to refuse
  // it.
  static json::ReadResult<Cursor> parse(json::Reader& r) {
    if (r.peek_ws() == '[') return records::parse_record_elements(kCursor, r);
    return records::parse_record(kCursor, r);
  }
  // Chooses between the same two forms by the type of the parsed value.
  static json::ReadResult<Cursor> read(json::Value&& v) {
    if (v.is_array()) return records::read_record_elements(kCursor, std::move(v));
    return records::read_record(kCursor, std::move(v));
  }
  // Adds the fields to the object that already holds "t", so they stand beside the tag and not
  // under a "c". That is why write_record_fields is used, with the object opened and closed here.
  static void write(json::Output& out, const Cursor& c) {
    auto obj = json::ObjectWriter::open(out);
    json::write_string_field(obj, "t", "Cursor");
    records::write_record_fields(kCursor, c, obj);
    obj.close();
  }
};

// The cursor is a whole variant because its codec writes the tag and the fields itself; the other
// two have no fields to write. Entries stand in the order of the alternatives' indices.
constexpr json::Variant<CustomEvent> kVariants[] = {
    records::whole_variant<CustomEvent, 0, CursorCodec>(),
    records::unit_variant<CustomEvent, 1>(),
    records::unit_variant<CustomEvent, 2>(),
};
constexpr json::TaggedEnum<CustomEvent> kEnum{"CustomEvent", "adjacently tagged enum CustomEvent",
                                              kVariants, &records::alt_index<CustomEvent>};

// The whiteboard's id and its event.
using WhiteboardCodec =
    records::PairCodec<records::ValueCodec<std::string>, records::TaggedCodec<kEnum>>;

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

// Reads the id first and the event second, the order in which WhiteboardCodec lists its element
// codecs.
json::ReadResult<WhiteboardContent> parse_whiteboard_content(json::Reader& r) {
  return WhiteboardCodec::parse(r);
}

json::ReadResult<WhiteboardContent> read_whiteboard_content(json::Value&& v) {
  return WhiteboardCodec::read(std::move(v));
}

void write_whiteboard(json::Output& out, const WhiteboardContent& v) {
  WhiteboardCodec::write(out, v);
}

void write_whiteboard_content(json::ObjectWriter& message, const WhiteboardContent& v) {
  write_whiteboard(message.key("c"), v);
}

}  // namespace libzandorix::ipc
