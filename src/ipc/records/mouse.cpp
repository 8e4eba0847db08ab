/*
 * Maps mouse events, bare pointer buttons and control messages between JSON and their variant
 * types. Constant tables list one codec per alternative, and the tagged-enum functions use them
 * for reading from text, reading from a parsed value and writing. Both read paths must accept the
 * same shapes, so a change to one half of a codec belongs in the other half too. The content
 * writers add the result under "c" of an object opened by the caller.
 */
#include "libzandorix/ipc/records/mouse.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using ButtonCodec = records::PlainEnumCodec<PointerButton, kPointerButtonNames>;

// The two integers of MoveTo and MoveRelative: an array of exactly two.
template <class Alt, records::FixedText Expecting, records::FixedText ExpectingLength>
struct IntPairCodec {
  // Fills a fresh Alt by position, so [3,-4] gives x = 3 and y = -4. The two texts are used only
  // to word the refusals: what was expected, and what length.
  static json::ReadResult<Alt> parse(json::Reader& r) {
    Alt out;
    auto s = json::parse_tuple(r, 2, Expecting.view(), ExpectingLength.view(),
                               [&](std::size_t i, json::Reader& rr) -> json::ReadStatus {
                                 auto v = json::parse_i32(rr);
                                 // An error returned from the callback ends the tuple and comes
                                 // back through s, so out is handed on only when both integers
                                 // were read.
                                 if (!v) return std::unexpected(std::move(v.error()));
                                 (i == 0 ? out.x : out.y) = *v;
                                 return {};
                               });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  // Does the same as parse for a value that is already in memory; element 0 is x and the other one
  // is y.
  static json::ReadResult<Alt> read(json::Value&& v) {
    Alt out;
    auto s = json::read_tuple(std::move(v), 2, Expecting.view(), ExpectingLength.view(),
                              [&](std::size_t i, json::Value&& e) -> json::ReadStatus {
                                auto x = json::content_to_i32(e);
                                if (!x) return std::unexpected(std::move(x.error()));
                                (i == 0 ? out.x : out.y) = *x;
                                return {};
                              });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  // The order x, then y must match the index test in parse and read, or a written pair would come
  // back swapped.
  static void write(json::Output& out, const Alt& v) {
    auto seq = json::SequenceWriter::open(out);
    json::write_i32_element(seq, v.x);
    json::write_i32_element(seq, v.y);
    seq.close();
  }
};

using MoveToCodec = IntPairCodec<DataMouse::MoveTo, "tuple variant DataMouse::MoveTo",
                                 "tuple variant DataMouse::MoveTo with 2 elements">;
using MoveRelativeCodec =
    IntPairCodec<DataMouse::MoveRelative, "tuple variant DataMouse::MoveRelative",
                 "tuple variant DataMouse::MoveRelative with 2 elements">;

// The template index names the alternative of DataMouse and runs 0 to 7 in array order; keep both
// in step when inserting one. The first two codecs build the complete alternative themselves,
// while ButtonCodec and the integer codec yield only the payload inside it.
constexpr json::Variant<DataMouse> kMouseVariants[] = {
    records::whole_variant<DataMouse, 0, MoveToCodec>(),
    records::whole_variant<DataMouse, 1, MoveRelativeCodec>(),
    records::newtype_variant<DataMouse, 2, ButtonCodec>(),
    records::newtype_variant<DataMouse, 3, ButtonCodec>(),
    records::newtype_variant<DataMouse, 4, ButtonCodec>(),
    records::newtype_variant<DataMouse, 5, records::ValueCodec<std::int32_t>>(),
    records::newtype_variant<DataMouse, 6, records::ValueCodec<std::int32_t>>(),
    records::unit_variant<DataMouse, 7>(),
};
// Stops the build when an alternative gets a name but no table entry. It compares counts only, so
// two swapped entries would pass.
static_assert(std::size(kMouseVariants) == DataMouse::kNames.size());
constexpr json::TaggedEnum<DataMouse> kMouse{"DataMouse", "adjacently tagged enum DataMouse",
                                             kMouseVariants, &records::alt_index<DataMouse>};

// These four names are the JSON keys of the resolution object, listed as minimum and maximum of x,
// then of y.
constexpr records::RecordTable kResolution{
    "struct variant DataControl::Resolution",
    std::to_array<records::Field<DataControl::Resolution>>({
        records::field<&DataControl::Resolution::minx>("minx"),
        records::field<&DataControl::Resolution::maxx>("maxx"),
        records::field<&DataControl::Resolution::miny>("miny"),
        records::field<&DataControl::Resolution::maxy>("maxy"),
    })};
// Another alternative of DataControl needs its own entry here, with index 1.
constexpr json::Variant<DataControl> kControlVariants[] = {
    records::struct_variant<DataControl, 0, kResolution>(),
};
constexpr json::TaggedEnum<DataControl> kControl{
    "DataControl", "adjacently tagged enum DataControl", kControlVariants,
    &records::alt_index<DataControl>};

}  // namespace

json::ReadResult<PointerButton> parse_pointer_button(json::Reader& r) {
  return ButtonCodec::parse(r);
}
json::ReadResult<PointerButton> read_pointer_button(json::Value&& v) {
  return ButtonCodec::read(std::move(v));
}
// Writes the button as the "c" member itself, without the tagged wrapper that a DataMouse gets.
void write_pointer_button(json::ObjectWriter& obj, PointerButton button) {
  ButtonCodec::write(obj.key("c"), button);
}

json::ReadResult<DataMouse> parse_mouse_content(json::Reader& r) {
  return json::parse_tagged(kMouse, r);
}
json::ReadResult<DataMouse> read_mouse_content(json::Value&& v) {
  return json::read_tagged(kMouse, std::move(v));
}
void write_mouse(json::Output& out, const DataMouse& v) { json::write_tagged(kMouse, v, out); }
void write_mouse_content(json::ObjectWriter& message, const DataMouse& v) {
  write_mouse(message.key("c"), v);
}

json::ReadResult<DataControl> parse_control_content(json::Reader& r) {
  return json::parse_tagged(kControl, r);
}
json::ReadResult<DataControl> read_control_content(json::Value&& v) {
  return json::read_tagged(kControl, std::move(v));
}
void write_control(json::Output& out, const DataControl& v) {
  json::write_tagged(kControl, v, out);
}
void write_control_content(json::ObjectWriter& message, const DataControl& v) {
  write_control(message.key("c"), v);
}

}  // namespace libzandorix::ipc
