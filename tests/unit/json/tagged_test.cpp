/*
 * Drives the generic reader and writer for adjacently tagged enums, where the variant name sits
 * under "t" and its content under "c". One table of five variants describes a small shape type,
 * and the same table serves reading and writing. Each text is read twice: straight from the
 * characters, and through a parsed tree that is then converted. Both outcomes are reduced to a
 * short text, "ok:" with the shape or "err:" with a number, so one table row can state what both
 * paths must give.
 */
#include "qem_common/json/tagged.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qem_common::json;

// A small enum with one variant of every kind, to drive the generic readers.
struct Shape {
  // Doubles as the row number in the variants table of shape_enum, so the table's order and these
  // numbers must change together.
  std::size_t kind = 0;  // 0 Dot, 1 Label, 2 Count, 3 Move, 4 Box
  std::string label;
  // Empty when the content of Count is null or absent.
  std::optional<std::uint64_t> count;
  // Hold the two elements of Move, or w and h of Box; the other variants leave them at zero.
  std::int32_t a = 0, b = 0;

  // Gives two shapes the same text when the fields their kind uses are equal, which lets the tests
  // compare by text. A Box with a = 1 and b = 2 gives "Box:1x2".
  std::string text() const {
    switch (kind) {
      case 0:
        return "Dot";
      case 1:
        return "Label:" + label;
      case 2:
        return "Count:" + (count ? std::to_string(*count) : std::string("none"));
      case 3:
        return "Move:" + std::to_string(a) + "," + std::to_string(b);
      default:
        return "Box:" + std::to_string(a) + "x" + std::to_string(b);
    }
  }
};

// The position here is the index handed to the field callbacks of Box: 0 for w goes into a, 1 for
// h goes into b. Reordering the names would swap the two numbers.
constexpr std::string_view kBoxFields[] = {"w", "h"};

// Each row holds a name, a content rule, a reader from text, a reader from a tree, a maker for
// absent content and a content writer. Dot and Count have a maker, so they may come without "c";
// Dot has no content writer because it is written as the tag alone. Both tables are static, so the
// returned reference stays valid for later calls.
const TaggedEnum<Shape>& shape_enum() {
  static const Variant<Shape> variants[] = {
      {"Dot", ContentRule::Unit,
       [](Reader& r) -> ReadResult<Shape> {
         // Null is the content Dot accepts; 0 or {} under "c" ends in InvalidType.
         if (auto s = parse_unit_content(r, "Shape", "Dot"); !s) return std::unexpected(s.error());
         return Shape{};
       },
       [](Value&& v) -> ReadResult<Shape> {
         if (auto s = content_expect_unit(std::move(v), "Shape", "Dot"); !s)
           return std::unexpected(s.error());
         return Shape{};
       },
       [] { return Shape{}; }, nullptr},
      {"Label", ContentRule::Required,
       [](Reader& r) -> ReadResult<Shape> {
         auto s = parse_string(r);
         if (!s) return std::unexpected(s.error());
         // The order is kind, label, count, a, b; the bare braces leave count empty.
         return Shape{1, *s, {}, 0, 0};
       },
       [](Value&& v) -> ReadResult<Shape> {
         auto s = content_to_string(std::move(v));
         if (!s) return std::unexpected(s.error());
         return Shape{1, *s, {}, 0, 0};
       },
       nullptr, [](const Shape& s, Output& out) { write_string(out, s.label); }},
      {"Count", ContentRule::Optional,
       [](Reader& r) -> ReadResult<Shape> {
         // Two layers are tested apart: n is false when the read failed, while a successful read
         // of null gives a true n around an empty optional. Only the first is an error.
         auto n = parse_opt_usize(r);
         if (!n) return std::unexpected(n.error());
         return Shape{2, {}, *n, 0, 0};
       },
       [](Value&& v) -> ReadResult<Shape> {
         auto n = content_to_opt_usize(std::move(v));
         if (!n) return std::unexpected(n.error());
         return Shape{2, {}, *n, 0, 0};
       },
       [] {
         // Used when "c" is absent, so {"t":"Count"} and {"t":"Count","c":null} read as the same
         // shape.
         return Shape{2, {}, {}, 0, 0};
       },
       [](const Shape& s, Output& out) {
         // An empty count is written as an explicit null, so "c" is present in both cases.
         if (s.count)
           write_u64(out, *s.count);
         else
           write_null(out);
       }},
      {"Move", ContentRule::Required,
       [](Reader& r) -> ReadResult<Shape> {
         Shape s{3, {}, {}, 0, 0};
         // The callback fills s by element index, so [1,-2] sets a = 1 and b = -2. A failed
         // element leaves through the status, and the half-filled s is dropped.
         auto st = parse_tuple(r, 2, "tuple variant Shape::Move",
                               "tuple variant Shape::Move with 2 elements",
                               [&](std::size_t i, Reader& rr) -> ReadStatus {
                                 auto v = parse_i32(rr);
                                 if (!v) return std::unexpected(v.error());
                                 (i == 0 ? s.a : s.b) = *v;
                                 return {};
                               });
         if (!st) return std::unexpected(st.error());
         return s;
       },
       [](Value&& v) -> ReadResult<Shape> {
         Shape s{3, {}, {}, 0, 0};
         // The array is already complete in the tree here, so a third element is reported as
         // InvalidLength, where the direct reader reports TrailingCharacters.
         auto st = read_tuple(std::move(v), 2, "tuple variant Shape::Move",
                              "tuple variant Shape::Move with 2 elements",
                              [&](std::size_t i, Value&& e) -> ReadStatus {
                                auto x = content_to_i32(e);
                                if (!x) return std::unexpected(x.error());
                                (i == 0 ? s.a : s.b) = *x;
                                return {};
                              });
         if (!st) return std::unexpected(st.error());
         return s;
       },
       nullptr,
       [](const Shape& s, Output& out) {
         SequenceWriter seq = SequenceWriter::open(out);
         write_i32_element(seq, s.a);
         write_i32_element(seq, s.b);
         seq.close();
       }},
      {"Box", ContentRule::Required,
       [](Reader& r) -> ReadResult<Shape> {
         Shape s{4, {}, {}, 0, 0};
         // The callback gets the position in kBoxFields, not the position in the text, so
         // {"h":2,"w":1} still gives a = 1 and b = 2. Members with other names are passed over.
         auto st = parse_struct(r, "struct variant Shape::Box", kBoxFields,
                                [&](std::size_t i, Reader& rr) -> ReadStatus {
                                  auto v = parse_i32(rr);
                                  if (!v) return std::unexpected(v.error());
                                  (i == 0 ? s.a : s.b) = *v;
                                  return {};
                                });
         if (!st) return std::unexpected(st.error());
         return s;
       },
       [](Value&& v) -> ReadResult<Shape> {
         Shape s{4, {}, {}, 0, 0};
         auto st = read_struct(std::move(v), "struct variant Shape::Box", kBoxFields,
                               [&](std::size_t i, Value&& e) -> ReadStatus {
                                 auto x = content_to_i32(e);
                                 if (!x) return std::unexpected(x.error());
                                 (i == 0 ? s.a : s.b) = *x;
                                 return {};
                               });
         if (!st) return std::unexpected(st.error());
         return s;
       },
       nullptr,
       [](const Shape& s, Output& out) {
         ObjectWriter obj = ObjectWriter::open(out);
         write_i32_field(obj, "w", s.a);
         write_i32_field(obj, "h", s.b);
         obj.close();
       }},
  };
  // The last entry tells the writer which row describes a given shape.
  static const TaggedEnum<Shape> e{"Shape", "adjacently tagged enum Shape", variants,
                                   [](const Shape& s) { return s.kind; }};
  return e;
}

std::string code(ErrorCode c) { return "err:" + std::to_string(static_cast<int>(c)); }

// The end check runs only after a successful read, so an error in the content wins over text left
// behind it. Spaces after the value are accepted; -1 means nothing else follows.
std::string read_direct(std::string_view text) {
  Reader r(text);
  auto v = parse_tagged(shape_enum(), r);
  if (!v) return code(v.error().code);
  if (r.peek_ws() != -1) return code(ErrorCode::TrailingCharacters);
  return "ok:" + v->text();
}

// The whole text must parse and end before the tree is looked at, so a syntax error or trailing
// text is reported ahead of a wrong tag or content.
std::string read_buffered(std::string_view text) {
  Reader r(text);
  auto tree = r.parse_value();
  if (!tree) return code(tree.error().code);
  if (r.peek_ws() != -1) return code(ErrorCode::TrailingCharacters);
  auto v = read_tagged(shape_enum(), std::move(*tree));
  if (!v) return code(v.error().code);
  return "ok:" + v->text();
}

struct Case {
  std::string json;
  std::string direct;
  // Empty can serve as the mark because every real outcome starts with "ok:" or "err:".
  std::string buffered;  // empty: same as direct
};

TEST(JsonTaggedEnumTest, BothReadPathsAcceptTheSameFormsApartFromTheListedOnes) {
  const std::string kType = code(ErrorCode::InvalidType);
  const std::string kValue = code(ErrorCode::InvalidValue);
  const std::string kLength = code(ErrorCode::InvalidLength);
  const std::string kMissing = code(ErrorCode::MissingField);
  const std::string kDuplicate = code(ErrorCode::DuplicateField);
  // 200 nested arrays are more than parse_value allows, but skipping a member directly has no such
  // limit.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A repeated "t" or "c" is an error while a repeated unknown member is not. Numeric tags work
  // only through the tree: 4 selects Box, and 5 is past the last of five rows, hence InvalidValue.
  // When "c" comes before "t" the variant is not yet known, so even the direct path reports the
  // errors of buffered content: [1,2,3] for Move then gives InvalidLength.
  const Case cases[] = {
      {R"({"t":"Dot"})", "ok:Dot", ""},
      {R"({"t":"Dot","c":null})", "ok:Dot", ""},
      {R"({"c":null,"t":"Dot"})", "ok:Dot", ""},
      {" {\n\t\"t\" : { \"Dot\" : null } \r} ", "ok:Dot", ""},
      {R"(["Dot",null])", "ok:Dot", ""},
      {R"({"x":[1,{}],"t":"Dot","y":2})", "ok:Dot", ""},
      {R"({"x":1,"x":2,"t":"Dot"})", "ok:Dot", ""},
      {R"({"t":"Dot","c":{}})", kType, ""},
      {R"({"t":"Dot","c":0})", kType, ""},
      {R"({"t":{"Dot":{}}})", kType, "ok:Dot"},
      {R"({"t":{"Dot":0}})", kType, ""},
      {R"({"t":{}})", code(ErrorCode::ExpectedValue), kValue},
      {R"({"t":{"Dot":null,"x":null}})", code(ErrorCode::ExpectedValue), kValue},
      {R"({"t":5})", code(ErrorCode::ExpectedValue), kType},
      {R"({"t":"dot"})", code(ErrorCode::UnknownVariant), ""},
      {R"({"t":{"dot":null}})", code(ErrorCode::UnknownVariant), ""},
      {R"(["Dot"])", kLength, ""},
      {R"([])", kLength, ""},
      {R"([0,null])", kType, "ok:Dot"},
      {R"([4,{"w":1,"h":2}])", kType, "ok:Box:1x2"},
      {R"([5,null])", kType, kValue},
      {R"([{"Dot":null},null])", kType, ""},
      {R"(["Dot",null,1])", code(ErrorCode::TrailingCharacters), kLength},
      {R"(["Dot",null,])", code(ErrorCode::TrailingComma), ""},
      {R"("Dot")", kType, ""},
      {R"(null)", kType, ""},
      {R"({})", kMissing, ""},
      {R"({"c":1})", kMissing, ""},
      {R"({"t":"Dot","t":"Dot"})", kDuplicate, ""},
      {R"({"t":"Dot","c":null,"c":null})", kDuplicate, ""},
      {R"({"c":null,"c":null,"t":"Dot"})", kDuplicate, ""},
      {R"({"c":null,"t":"Dot","t":"Dot"})", kDuplicate, ""},
      {R"({"t":"Label"})", kMissing, ""},
      {R"({"t":"Label","c":"x"})", "ok:Label:x", ""},
      {R"({"c":"x","t":"Label"})", "ok:Label:x", ""},
      {R"({"t":"Label","c":null})", kType, ""},
      {R"({"t":"Count"})", "ok:Count:none", ""},
      {R"({"t":"Count","c":null})", "ok:Count:none", ""},
      {R"({"t":"Count","c":3})", "ok:Count:3", ""},
      {R"({"t":"Count","c":-3})", kValue, ""},
      {R"({"t":"Move","c":[1,-2]})", "ok:Move:1,-2", ""},
      {R"({"t":"Move","c":[1]})", kLength, ""},
      {R"({"t":"Move","c":[1,2,3]})", code(ErrorCode::TrailingCharacters), kLength},
      {R"({"c":[1,2,3],"t":"Move"})", kLength, ""},
      {R"({"t":"Move","c":{"x":1,"y":2}})", kType, ""},
      {R"({"t":"Box","c":{"h":2,"w":1,"x":[1,{}]}})", "ok:Box:1x2", ""},
      {R"({"t":"Box","c":{"w":1,"t":"x","c":[1]}})", kMissing, ""},
      {R"({"t":"Box","c":{}})", kMissing, ""},
      {R"({"t":"Box","c":{"w":1,"w":1,"h":2}})", kDuplicate, ""},
      {R"({"t":"Box","c":[1,2]})", kType, ""},
      {R"({"t":"Box","c":{"w":1.0,"h":2}})", kType, ""},
      {R"({"t":"Box","c":{"w":1,"h":2}} x)", code(ErrorCode::TrailingCharacters), ""},
      {R"({"t":"Box","c":{"w":1,"h":2}}    )", "ok:Box:1x2", ""},
      // A passed-over member nests freely when read directly; buffered content
      // counts against the budget.
      {R"({"t":"Box","c":{"w":1,"h":2,"x":)" + deep + "}}", "ok:Box:1x2",
       code(ErrorCode::RecursionLimitExceeded)},
      {R"({"c":{"w":1,"h":2,"x":)" + deep + R"(},"t":"Box"})",
       code(ErrorCode::RecursionLimitExceeded), ""},
      {R"({"t":"Box","x":)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(,"c":{"w":1,"h":2}})",
       "ok:Box:1x2", code(ErrorCode::RecursionLimitExceeded)},
  };
  for (const auto& c : cases) {
    // One case holds 200000 brackets, so the trace shows just the start of the text.
    SCOPED_TRACE(c.json.substr(0, 80));
    EXPECT_EQ(read_direct(c.json), c.direct);
    EXPECT_EQ(read_buffered(c.json), c.buffered.empty() ? c.direct : c.buffered);
  }
}

// The exact text is checked first, then the written text goes through both readers and must give
// the starting shape. INT32_MIN and a quote inside the label cover the range limit and escaping.
TEST(JsonTaggedEnumTest, WrittenFormsReadBackBothWays) {
  const std::pair<Shape, std::string_view> cases[] = {
      {Shape{0, {}, {}, 0, 0}, R"({"t":"Dot"})"},
      {Shape{1, "a\"b", {}, 0, 0}, R"({"t":"Label","c":"a\"b"})"},
      {Shape{2, {}, {}, 0, 0}, R"({"t":"Count","c":null})"},
      {Shape{2, {}, 7, 0, 0}, R"({"t":"Count","c":7})"},
      {Shape{3, {}, {}, INT32_MIN, -1}, R"({"t":"Move","c":[-2147483648,-1]})"},
      {Shape{4, {}, {}, 3, 4}, R"({"t":"Box","c":{"w":3,"h":4}})"},
  };
  for (const auto& [shape, text] : cases) {
    Output out;
    write_tagged(shape_enum(), shape, out);
    EXPECT_EQ(out.view(), text);
    EXPECT_EQ(read_direct(out.view()), "ok:" + shape.text());
    EXPECT_EQ(read_buffered(out.view()), "ok:" + shape.text());
  }
}

TEST(JsonTaggedEnumTest, MissingFieldNamesTheFirstInDeclarationOrder) {
  // With h given and w absent, the message must name w.
  Reader r(R"({"t":"Box","c":{"h":1}})");
  auto v = parse_tagged(shape_enum(), r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "missing field `w`");
  // The message lists the accepted names in table order, so adding or moving a row changes this
  // text.
  Reader r2(R"({"t":"nope"})");
  auto u = parse_tagged(shape_enum(), r2);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message,
            "unknown variant `nope`, expected one of `Dot`, `Label`, `Count`, `Move`, `Box`");
}

}  // namespace
