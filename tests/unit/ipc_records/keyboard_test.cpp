/*
 * Checks the JSON text of keyboard requests, their reply and single keys in both directions.
 * Writers are held to exact strings, then tables of documents go through two readers, one working
 * straight from the text and one from buffered content. A case gives the document, the expected
 * value (std::nullopt for a refusal), which reader accepts it, and the error code due from a
 * reader that refuses. Where the two readers fail with different codes the row leaves the code
 * out, and for some of those the lines after the table check each reader by itself.
 */
#include "libzandorix/ipc/records/keyboard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;
using Code = Key::Code;

// Each codec pairs the two readers of one record type, so a single table of cases can drive both
// and show where they disagree.
const Codec<DataKeyboard> kKeyboard{parse_keyboard_content, read_keyboard_content};
const Codec<DataKeyboardResponse> kResponse{parse_keyboard_response_content,
                                            read_keyboard_response_content};
const Codec<Key> kKey{parse_key, read_key};

// Runs the request writer against a fresh output and hands back the collected text, so a
// comparison sees the whole document and not a fragment.
std::string write(const DataKeyboard& v) {
  return written([&](json::Output& o) { write_keyboard(o, v); });
}
// Wraps a key in a KeyDown request, which lets the key forms below vary while the surrounding text
// stays the same.
DataKeyboard down(Key k) { return DataKeyboard{DataKeyboard::KeyDown{k}}; }

// The whole string is compared, so member order, spacing and the choice of escapes are all fixed
// here. A named key is a bare string, while Layout and Raw keys are objects with one member. The
// raw codes 0 and 65535 are written as plain numbers with no special treatment at either end.
TEST(KeyboardRecordTest, Writer_ExactForms) {
  EXPECT_EQ(write(down(Key::named(Code::Return))), R"({"t":"KeyDown","c":"Return"})");
  EXPECT_EQ(write(DataKeyboard{DataKeyboard::KeyUp{Key::layout(U'a')}}),
            R"({"t":"KeyUp","c":{"Layout":"a"}})");
  EXPECT_EQ(write(DataKeyboard{DataKeyboard::KeyClick{Key::raw_code(65)}}),
            R"({"t":"KeyClick","c":{"Raw":65}})");
  EXPECT_EQ(write(DataKeyboard{DataKeyboard::KeyClick{Key::raw_code(0)}}),
            R"({"t":"KeyClick","c":{"Raw":0}})");
  EXPECT_EQ(write(DataKeyboard{DataKeyboard::GetKeyState{Key::raw_code(65535)}}),
            R"({"t":"GetKeyState","c":{"Raw":65535}})");
  EXPECT_EQ(write(DataKeyboard{DataKeyboard::Sequence{""}}), R"({"t":"Sequence","c":""})");
  EXPECT_EQ(write(DataKeyboard{DataKeyboard::Sequence{"\"\\\n\x01"}}),
            R"({"t":"Sequence","c":"\"\\\n\u0001"})");
  EXPECT_EQ(write(down(Key::layout(U'"'))), R"({"t":"KeyDown","c":{"Layout":"\""}})");
  EXPECT_EQ(write(down(Key::layout(U'\u00e9'))),
            "{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xC3\xA9\"}}");
  // A character beyond U+FFFF is one four-byte UTF-8 sequence, F0 9F 98 80, and not a pair of
  // encoded surrogates.
  EXPECT_EQ(write(down(Key::layout(U'\U0001F600'))),
            "{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}");
  // No character: never invalid UTF-8 on the wire.
  EXPECT_EQ(write(down(Key::layout(0xD800))),
            "{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xEF\xBF\xBD\"}}");
  // The reply carries its boolean directly as "c"; false is still written, not dropped as a
  // default.
  EXPECT_EQ(written([](json::Output& o) {
              write_keyboard_response(
                  o, DataKeyboardResponse{DataKeyboardResponse::GetKeyState{false}});
            }),
            R"({"t":"GetKeyState","c":false})");
}

// Ties the numeric value of a named key to its place in the name table. Inserting a name without
// moving the matching enumerator would make the later keys write the wrong text, which the loop
// reports.
TEST(KeyboardRecordTest, EveryKeyName_WrittenByTableOrderAndReadBack) {
  // Asserted, not merely expected, because the fixed indexes below, up to 79, must lie inside the
  // table.
  ASSERT_EQ(Key::kNames.size(), 82u);
  // The table is sorted as text, not by number: F1 is at 9, F10 at 10 and F2 only at 13, after F11
  // and F12.
  EXPECT_EQ(Key::kNames[9], "F1");
  EXPECT_EQ(Key::kNames[10], "F10");
  EXPECT_EQ(Key::kNames[13], "F2");
  EXPECT_EQ(Key::kNames[79], "RightAlt");
  // The bound is kNamedCount and not the table size, since the loop writes keys as bare names and
  // the names Layout and Raw need a value with them.
  for (std::size_t i = 0; i < Key::kNamedCount; ++i) {
    Key k = Key::named(static_cast<Code>(i));
    std::string doc = written([&](json::Output& o) { write_key(o, k); });
    EXPECT_EQ(doc, fmt::format("\"{}\"", Key::kNames[i]));
    // Both spellings of a named key must give the same value, for example "Alt" and {"Alt":null}.
    run_cases(kKey, {{doc, k}, {"{" + doc + ":null}", k}});
  }
}

TEST(KeyboardRecordTest, Keys_AcceptedOrRefused) {
  run_cases(kKey,
            std::vector<Case<Key>>{
                {R"({"Alt":null})", Key::named(Code::Alt)},
                {R"({"Alt":{}})", Key::named(Code::Alt), Only::Buffered, ErrorCode::InvalidType},
                {R"({"Alt":0})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"({"Layout":"a"})", Key::layout(U'a')},
                {R"({"Layout":"\u00e9"})", Key::layout(U'\u00e9')},
                {R"({"Layout":"\ud83d\ude00"})", Key::layout(U'\U0001F600')},
                {R"({"Layout":"\""})", Key::layout(U'"')},
                {R"({"Layout":"ab"})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
                {R"({"Layout":""})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
                {R"({"Layout":"e\u0301"})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
                {R"({"Layout":97})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"({"Layout":null})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"({"Raw":0})", Key::raw_code(0)},
                {R"({"Raw":65535})", Key::raw_code(65535)},
                {R"({"Raw":65536})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
                {R"({"Raw":-1})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
                {R"({"Raw":1.0})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"({"Raw":1e2})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"({"Raw":-0})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"({"Raw":"65"})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"("Layout")", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"("Raw")", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {R"("alt")", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                {R"("ALT")", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                {R"("F13")", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                {R"("Enter")", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                {R"("Numpad10")", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                {R"("F01")", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                {R"({"Alt ":null})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                {R"({"Alt":null,"Tab":null})", std::nullopt, Only::Both},
                {R"({})", std::nullopt, Only::Both},
                {R"(0)", std::nullopt, Only::Both},
                {R"(null)", std::nullopt, Only::Both},
                {R"(["Alt"])", std::nullopt, Only::Both},
            });
  // The refusal of an unknown name lists the 82 names in table order.
  auto e = read_direct(kKey, R"("F13")");
  // ASSERT_FALSE leaves the test on failure, so error() below is reached only when the read was
  // refused.
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message.find("`F1`, `F10`, `F11`, `F12`, `F2`"), std::string::npos);
  EXPECT_NE(e.error().message.find("`Layout`, `Raw`"), std::string::npos);
  // A second member after the key is an error to both readers, but they notice it differently: the
  // text reader reports ExpectedValue and the buffered one InvalidValue. That is why the table row
  // for this document names no code.
  auto d = read_direct(kKey, R"({"Alt":null,"Tab":null})");
  auto b = read_buffered(kKey, R"({"Alt":null,"Tab":null})");
  EXPECT_EQ(d.error().code, ErrorCode::ExpectedValue);
  EXPECT_EQ(b.error().code, ErrorCode::InvalidValue);
}

// A request may be an object with "t" and "c" in either order, or a two-element array of tag and
// content. A missing part is MissingField in the object form but InvalidLength in the array form.
// A numeric tag, such as 1 for KeyDown, is accepted only from buffered content.
TEST(KeyboardRecordTest, Requests_AcceptedOrRefused) {
  DataKeyboard shift = down(Key::named(Code::Shift));
  run_cases(
      kKeyboard,
      std::vector<Case<DataKeyboard>>{
          {R"({"t":"KeyDown","c":"Shift"})", shift},
          {R"({"c":"Shift","t":"KeyDown"})", shift},
          {R"({"t":{"KeyDown":null},"c":"Shift"})", shift},
          {R"(["KeyDown","Shift"])", shift},
          {R"([1,"Shift"])", shift, Only::Buffered, ErrorCode::InvalidType},
          // A key that was buffered (the request's own "c" before its "t") takes {}
          // as a named key's value on either path; read from the text it does not.
          {R"({"c":{"Shift":{}},"t":"KeyDown"})", shift},
          {R"({"t":"KeyDown","c":{"Shift":{}}})", shift, Only::Buffered, ErrorCode::InvalidType},
          {R"({"t":"Sequence","c":"a\u0041\/"})", DataKeyboard{DataKeyboard::Sequence{"aA/"}}},
          {R"({"t":"Sequence","c":5})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"KeyDown"})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"c":"Shift"})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"KeyPress","c":"Shift"})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"(["KeyDown",0])", std::nullopt, Only::Both},
          {R"(["KeyDown","Shift","Tab"])", std::nullopt, Only::Both},
          {R"([5,"Shift"])", std::nullopt, Only::Both},
          {R"([])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"(["KeyDown"])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"("KeyDown")", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"KeyDown","c":"Shift","t":"KeyDown"})", std::nullopt, Only::Both,
           ErrorCode::DuplicateField},
      });
  // With three elements the text reader has its two and then meets more input, giving
  // TrailingCharacters; the buffered reader judges the element count and gives InvalidLength.
  auto d = read_direct(kKeyboard, R"(["KeyDown","Shift","Tab"])");
  auto b = read_buffered(kKeyboard, R"(["KeyDown","Shift","Tab"])");
  EXPECT_EQ(d.error().code, ErrorCode::TrailingCharacters);
  EXPECT_EQ(b.error().code, ErrorCode::InvalidLength);
}

// Position 0 selects GetKeyState in buffered content and position 1 is refused. KeyDown is a valid
// request tag but an unknown one here, and the number 1 does not stand in for true.
TEST(KeyboardRecordTest, Responses_AcceptedOrRefused) {
  using R = DataKeyboardResponse;
  run_cases(
      kResponse,
      std::vector<Case<R>>{
          {R"({"t":"GetKeyState","c":true})", R{R::GetKeyState{true}}},
          {R"({"c":false,"t":"GetKeyState"})", R{R::GetKeyState{false}}},
          {R"([0,false])", R{R::GetKeyState{false}}, Only::Buffered, ErrorCode::InvalidType},
          {R"([1,false])", std::nullopt, Only::Both},
          {R"({"t":"GetKeyState","c":1})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"KeyDown","c":true})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"({"t":"GetKeyState"})", std::nullopt, Only::Both, ErrorCode::MissingField},
      });
  auto e = read_direct(kResponse, R"({"t":"KeyDown","c":true})");
  // Streaming the message makes a failure show the actual wording.
  EXPECT_NE(e.error().message.find("expected `GetKeyState`"), std::string::npos)
      << e.error().message;
}

}  // namespace
