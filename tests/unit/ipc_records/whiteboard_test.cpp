/*
 * Checks how a string id paired with one event, a cursor or a clear or exit marker, is turned into
 * JSON and read back. The small builders make the values, write() renders them, and kCodec sends
 * documents down both read paths of the shared helpers. One test fixes the exact text, one feeds
 * such text back in, a table lists which other spellings are taken or refused, and the last
 * follows a number too large for a float.
 */
#include "libzandorix/ipc/records/whiteboard.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;
using W = WhiteboardContent;

const Codec<W> kCodec{parse_whiteboard_content, read_whiteboard_content};

// The content is written as a member that continues an object, so the text begins with ,"c": and
// is no document by itself. Those are five characters, which the tests cut off with substr(5)
// before reading the text back.
std::string write(const W& v) {
  return written([&](json::Output& o) {
    json::ObjectWriter obj(o, true);
    write_whiteboard_content(obj, v);
  });
}
W cursor(std::string id, float x, float y, std::uint32_t argb, std::int32_t btns,
         std::string text) {
  return W{std::move(id), CustomEvent{Cursor{x, y, argb, btns, std::move(text)}}};
}
W clear(std::string id) { return W{std::move(id), CustomEvent{CustomEvent::Clear{}}}; }

TEST(WhiteboardRecordTest, Writer_ExactForms) {
  // The tag appears twice, for the event and again as the first member of the cursor object. Whole
  // floats keep a fraction, as in 12.0.
  EXPECT_EQ(
      write(cursor("a1", 640.5f, 12.0f, 4278190335u, 1, "hi")),
      R"(,"c":["a1",{"t":"Cursor","c":{"t":"Cursor","x":640.5,"y":12.0,"argb":4278190335,"btns":1,"text":"hi"}}])");
  EXPECT_EQ(write(clear("a1")), R"(,"c":["a1",{"t":"Clear"}])");
  EXPECT_EQ(write(W{"", CustomEvent{CustomEvent::Exit{}}}), R"(,"c":["",{"t":"Exit"}])");
  EXPECT_EQ(
      write(cursor("", 0.0f, -0.0f, 0, -1, "")),
      R"(,"c":["",{"t":"Cursor","c":{"t":"Cursor","x":0.0,"y":-0.0,"argb":0,"btns":-1,"text":""}}])");
  // JSON has no NaN or infinity, so both come out as null. The expected text is in pieces because
  // a raw literal would take \x7f as four characters; the byte itself is written unescaped.
  EXPECT_EQ(
      write(cursor("i\"d", std::numeric_limits<float>::quiet_NaN(),
                   std::numeric_limits<float>::infinity(), 7, -2147483648, "\x7f/")),
      R"(,"c":["i\"d",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":null,"argb":7,"btns":-2147483648,"text":")"
      "\x7f"
      R"(/"}}])");
}

TEST(WhiteboardRecordTest, WrittenEvents_ReadBackWithTheSignOfZero) {
  // 1e-45f rounds to the smallest positive float and -3.4028235e38f is the lowest finite one, so
  // both extremes must survive the trip through text.
  for (const W& v :
       {cursor("a1", 640.5f, 12.0f, 4278190335u, 1, "hi"), clear("x"),
        W{"", CustomEvent{CustomEvent::Exit{}}}, cursor("", 1e-45f, -3.4028235e38f, 0, 0, "é\n")}) {
    run_cases(kCodec, {{write(v).substr(5), v}});
  }
  // 0.0 and -0.0 compare equal as floats, so equality cannot show a lost sign; signbit can.
  for (auto r : {read_direct(kCodec, write(cursor("", 0.0f, -0.0f, 0, -1, "")).substr(5)),
                 read_buffered(kCodec, write(cursor("", 0.0f, -0.0f, 0, -1, "")).substr(5))}) {
    ASSERT_TRUE(r.has_value());
    const Cursor& c = std::get<Cursor>(r->second.value);
    EXPECT_FALSE(std::signbit(c.x));
    EXPECT_TRUE(std::signbit(c.y));
  }
}

TEST(WhiteboardRecordTest, Documents_AcceptedOrRefused) {
  W c = cursor("a", 1.0f, 2.0f, 3, 4, "");
  // Leaves out the inner "t" and gives x and y as integers, which are taken for floats. The inner
  // "t" has no effect on reading: absent, "Other" and the number 5 give the same cursor.
  const std::string rec = R"({"x":1,"y":2,"argb":3,"btns":4,"text":""})";
  // A variant may be given by its index in buffered content only; 0 is the cursor and 3 is out of
  // range. Integers fail in two ways: 4294967296, one above the unsigned 32-bit maximum, is an
  // InvalidValue, while 1.0 is an InvalidType although it is whole.
  run_cases(
      kCodec,
      std::vector<Case<W>>{
          {R"(["a",{"t":"Cursor","c":)" + rec + "}]", c},
          {R"(["a",{"t":"Cursor","c":{"t":"Other","x":1,"y":2,"argb":3,"btns":4,"text":""}}])", c},
          {R"(["a",{"t":"Cursor","c":{"x":1,"t":5,"y":2,"argb":3,"btns":4,"text":""}}])", c},
          {R"(["a",{"t":"Cursor","c":[1,2,3,4,""]}])", c},
          {R"(["a",["Cursor",)" + rec + "]]", c},
          {R"(["a",{"c":)" + rec + R"(,"t":"Cursor"}])", c},
          {R"(["a",{"t":{"Cursor":null},"c":)" + rec + "}]", c},
          {R"(["a",[0,)" + rec + "]]", c, Only::Buffered, ErrorCode::InvalidType},
          {R"(["a",[3,null]])", std::nullopt, Only::Both},
          {R"(["a",["Clear",null]])", clear("a")},
          {R"(["a",{"t":"Clear","c":null}])", clear("a")},
          {R"(["a",{"c":null,"t":"Clear"}])", clear("a")},
          {R"(["a",{"t":{"Clear":null}}])", clear("a")},
          {R"(["a",{"t":{"Clear":{}}}])", clear("a"), Only::Buffered, ErrorCode::InvalidType},
          {R"(["a",["Clear"]])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"(["a","Clear"])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(["a",{"t":"Clear","c":{}}])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(["a",{"t":"cursor","c":{}}])", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"(["a",{"t":"Cursor"}])", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"(["a",{"c":null}])", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"(["a",{"t":"Cursor","c":[1,2,3,4]}])", std::nullopt, Only::Both,
           ErrorCode::InvalidLength},
          {R"(["a",{"t":"Cursor","c":[1,2,3,4,"",5]}])", std::nullopt, Only::Both},
          {R"(["a",{"t":"Cursor","c":"x"}])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(["a",{"t":"Cursor","c":{"x":1,"x":1,"y":2,"argb":3,"btns":4,"text":""}}])",
           std::nullopt, Only::Both, ErrorCode::DuplicateField},
          {R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"btns":4}}])", std::nullopt, Only::Both,
           ErrorCode::MissingField},
          {R"(["a",{"t":"Cursor","c":{"x":null,"y":2,"argb":3,"btns":4,"text":""}}])", std::nullopt,
           Only::Both, ErrorCode::InvalidType},
          {R"(["a",{"t":"Cursor","c":{"x":"1","y":2,"argb":3,"btns":4,"text":""}}])", std::nullopt,
           Only::Both, ErrorCode::InvalidType},
          {R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"argb":4294967296,"btns":4,"text":""}}])",
           std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"argb":-1,"btns":4,"text":""}}])", std::nullopt,
           Only::Both, ErrorCode::InvalidValue},
          {R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"argb":1.0,"btns":4,"text":""}}])", std::nullopt,
           Only::Both, ErrorCode::InvalidType},
          {R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":2147483648,"text":""}}])",
           std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"(["a",{"t":"Cursor","c":{"x":1e400,"y":2,"argb":3,"btns":4,"text":""}}])",
           std::nullopt, Only::Both},
          {R"([5,{"t":"Clear"}])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(["a"])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"(["a",{"t":"Clear"},1])", std::nullopt, Only::Both},
          {R"({"0":"a"})", std::nullopt, Only::Both, ErrorCode::InvalidType},
      });
  // These four documents are refused in the table above, which is what allows error() to be read
  // without a check. The first lacks both argb and text, and the message has to name argb, the
  // earlier of the two.
  auto missing = read_direct(kCodec, R"(["a",{"t":"Cursor","c":{"x":1,"y":2,"btns":4}}])");
  EXPECT_NE(missing.error().message.find("`argb`"), std::string::npos);
  auto short_rec = read_direct(kCodec, R"(["a",{"t":"Cursor","c":[1,2,3,4]}])");
  EXPECT_NE(short_rec.error().message.find("struct Cursor with 5 elements"), std::string::npos);
  auto long_rec = read_buffered(kCodec, R"(["a",{"t":"Cursor","c":[1,2,3,4,"",5]}])");
  EXPECT_NE(long_rec.error().message.find("expected 5 elements in sequence"), std::string::npos);
  auto index = read_buffered(kCodec, R"(["a",[3,null]])");
  EXPECT_NE(index.error().message.find("variant index 0 <= i < 3"), std::string::npos);
}

TEST(WhiteboardRecordTest, Infinity_WrittenAsNullWhichNoReaderTakes) {
  const char* doc = R"(["a",{"t":"Cursor","c":{"x":1e39,"y":0.1,"argb":0,"btns":0,"text":""}}])";
  // 1e39 fits a double but lies above the largest float, about 3.4e38, so x becomes infinity and
  // no error is raised. For y the result must be the float nearest to 0.1, bit for bit.
  auto r = read_direct(kCodec, doc);
  ASSERT_TRUE(r.has_value());
  const Cursor& c = std::get<Cursor>(r->second.value);
  EXPECT_TRUE(std::isinf(c.x) && c.x > 0);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(c.y), std::bit_cast<std::uint32_t>(0.1f));
  // The infinity is written as null, which is no number to either path, so a document that was
  // read once cannot be read again after rewriting. y keeps its short form instead of the longer
  // digits of the float widened to double.
  std::string again = write(*r).substr(5);
  EXPECT_NE(again.find("\"x\":null,\"y\":0.1,"), std::string::npos) << again;
  EXPECT_FALSE(read_direct(kCodec, again).has_value());
  EXPECT_FALSE(read_buffered(kCodec, again).has_value());
}

}  // namespace
