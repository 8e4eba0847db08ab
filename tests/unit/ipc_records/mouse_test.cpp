/*
 * Checks the JSON form of mouse requests and of the control record that carries a resolution. Each
 * sample request is written, compared with its exact text and then given to both readers, so one
 * row covers both directions. The acceptance tables then try other spellings, wrong types and
 * wrong lengths. Error messages are read separately where the wording, or the code a particular
 * reader returns, is part of what is tested.
 */
#include "libzandorix/ipc/records/mouse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;
using M = DataMouse;
using B = PointerButton;

const Codec<DataMouse> kMouse{parse_mouse_content, read_mouse_content};
const Codec<DataControl> kControl{parse_control_content, read_control_content};

std::string write(const DataMouse& v) {
  return written([&](json::Output& o) { write_mouse(o, v); });
}
// Arguments follow the field order minx, maxx, miny, maxy: each axis gives its low and high bound
// together, not a corner at a time. So resolution(0, 639, 0, 479) has maxx 639 and maxy 479.
DataControl resolution(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return DataControl{DataControl::Resolution{a, b, c, d}};
}

TEST(MouseRecordTest, Writer_ExactFormsAndReadBack) {
  struct Row {
    DataMouse value;
    const char* text;
  };
  // The rows cover the different content shapes: a two-number array, a button name, a single
  // number and, for Refresh, no "c" member at all. Both ends of the 32-bit range appear as
  // coordinates.
  for (const Row& row : {
           Row{M{M::MoveTo{100, -20}}, R"({"t":"MoveTo","c":[100,-20]})"},
           Row{M{M::MoveTo{-2147483648, 2147483647}},
               R"({"t":"MoveTo","c":[-2147483648,2147483647]})"},
           Row{M{M::MoveRelative{0, -1}}, R"({"t":"MoveRelative","c":[0,-1]})"},
           Row{M{M::Click{B::Left}}, R"({"t":"Click","c":"Left"})"},
           Row{M{M::Down{B::ScrollRight}}, R"({"t":"Down","c":"ScrollRight"})"},
           Row{M{M::Up{B::Back}}, R"({"t":"Up","c":"Back"})"},
           Row{M{M::ScrollX{0}}, R"({"t":"ScrollX","c":0})"},
           Row{M{M::ScrollY{-3}}, R"({"t":"ScrollY","c":-3})"},
           Row{M{M::Refresh{}}, R"({"t":"Refresh"})"},
       }) {
    EXPECT_EQ(write(row.value), row.text);
    // Reading the literal text, already matched with the written one, makes sure both readers
    // return the value the row started from.
    run_cases(kMouse, {{row.text, row.value}});
  }
  EXPECT_EQ(written([](json::Output& o) { write_control(o, resolution(0, 639, 0, 479)); }),
            R"({"t":"Resolution","c":{"minx":0,"maxx":639,"miny":0,"maxy":479}})");
  // Goes through the buttons by position in the name table, so a name added there is tested
  // without a new row. The cast needs the enumerators to keep the table's order.
  for (std::size_t i = 0; i < kPointerButtonNames.size(); ++i) {
    DataMouse v{M::Click{static_cast<B>(i)}};
    run_cases(kMouse, {{write(v), v}});
  }
}

TEST(MouseRecordTest, Requests_AcceptedOrRefused) {
  DataMouse refresh{M::Refresh{}};
  DataMouse middle{M::Down{B::Middle}};
  // The rows for a variant without content come from a shared helper and are joined with the mouse
  // cases. Among the latter, a button may be "Middle" or {"Middle":null}. The form {"Right":{}}
  // passes both readers when "c" comes before "t", as the content is then buffered anyway, but
  // only the buffered reader when it comes after. ScrollX stops at the 32-bit limit, so 2147483648
  // is InvalidValue.
  run_cases(
      kMouse,
      concat(unit_variant_cases<DataMouse>("Refresh", refresh), {
          {R"({"t":"Down"})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"Down","c":"Middle"})", middle},
          {R"({"t":"Down","c":{"Middle":null}})", middle},
          {R"({"c":{"Right":{}},"t":"Click"})", M{M::Click{B::Right}}},
          {R"({"t":"Click","c":{"Right":{}}})", M{M::Click{B::Right}}, Only::Buffered,
           ErrorCode::InvalidType},
          {R"({"t":"Up","c":3})", std::nullopt, Only::Both},
          {R"({"t":"Up","c":null})", std::nullopt, Only::Both},
          {R"({"t":"Up","c":["Left"]})", std::nullopt, Only::Both},
          {R"([4,"Back"])", M{M::Click{B::Back}}, Only::Buffered, ErrorCode::InvalidType},
          {R"([8,null])", std::nullopt, Only::Both},
          {R"({"t":"ScrollX","c":2147483648})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"({"t":"ScrollX","c":1.0})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"ScrollX","c":-0})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"ScrollX","c":0})", M{M::ScrollX{0}}},
          {R"({"t":"MoveTo","c":[1]})", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"({"t":"MoveTo","c":[1,2,3]})", std::nullopt, Only::Both},
          {R"({"t":"MoveTo","c":{"x":1,"y":2}})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"MoveTo","c":[1,"2"]})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"moveTo","c":[1,2]})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"({"t":"Down","c":"left"})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"({"t":{"Refresh":null,"x":1}})", std::nullopt, Only::Both},
          {R"({"t":5})", std::nullopt, Only::Both},
      }));
  // Too few elements: the message names the variant and the two elements it needs.
  auto short_move = read_buffered(kMouse, R"({"t":"MoveTo","c":[1]})");
  EXPECT_NE(short_move.error().message.find("tuple variant DataMouse::MoveTo with 2 elements"),
            std::string::npos);
  // Too many elements produce another message, which gives the count found, 3, beside the 2
  // expected.
  auto long_move = read_buffered(kMouse, R"({"c":[1,2,3],"t":"MoveTo"})");
  EXPECT_NE(long_move.error().message.find("invalid length 3, expected 2 elements in sequence"),
            std::string::npos);
  // The text reader never counts the surplus: it takes two numbers, finds a third and reports
  // TrailingCharacters. The table row for this document therefore gives no code.
  EXPECT_EQ(read_direct(kMouse, R"({"t":"MoveTo","c":[1,2,3]})").error().code,
            ErrorCode::TrailingCharacters);
  // Even an empty object is refused as content for Refresh, and the message says that a unit
  // variant was expected.
  auto refresh_content = read_direct(kMouse, R"({"t":"Refresh","c":{}})");
  EXPECT_NE(refresh_content.error().message.find("unit variant DataMouse::Refresh"),
            std::string::npos);
}

// The bounds are matched by name, so their order is free and an unknown member such as "other" is
// skipped. The four bare numbers [1,2,3,4] are refused because nothing in them says which bound is
// which.
TEST(MouseRecordTest, Control_AcceptedOrRefused) {
  run_cases(
      kControl,
      std::vector<Case<DataControl>>{
          {R"({"t":"Resolution","c":{"maxy":4,"miny":3,"maxx":2,"minx":1}})",
           resolution(1, 2, 3, 4)},
          {R"({"t":"Resolution","c":{"minx":1,"other":[true],"maxx":2,"miny":3,"maxy":4}})",
           resolution(1, 2, 3, 4)},
          {R"([0,{"minx":0,"maxx":1,"miny":0,"maxy":1}])", resolution(0, 1, 0, 1), Only::Buffered,
           ErrorCode::InvalidType},
          {R"([1,{"minx":0,"maxx":1,"miny":0,"maxy":1}])", std::nullopt, Only::Both},
          {R"({"t":"Resolution","c":[1,2,3,4]})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"Resolution","c":{"miny":3}})", std::nullopt, Only::Both,
           ErrorCode::MissingField},
          {R"({"t":"Resolution"})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"Resolution","c":{"minx":1,"minx":1,"maxx":2,"miny":3,"maxy":4}})", std::nullopt,
           Only::Both, ErrorCode::DuplicateField},
          {R"({"t":"Resolution","c":{"minx":1.5,"maxx":2,"miny":3,"maxy":4}})", std::nullopt,
           Only::Both, ErrorCode::InvalidType},
          {R"({"t":"Size","c":{}})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
      });
  // Both miny and maxy are absent and the message must name miny, the earlier field.
  auto missing = read_direct(kControl, R"({"t":"Resolution","c":{"minx":1,"maxx":2}})");
  EXPECT_NE(missing.error().message.find("`miny`"), std::string::npos);
  // Here miny is present, yet minx is the one reported: the first gap in field order counts, not
  // the first after the last member read.
  auto first = read_direct(kControl, R"({"t":"Resolution","c":{"miny":3}})");
  EXPECT_NE(first.error().message.find("`minx`"), std::string::npos);
  // With a single variant the valid positions are 0 <= i < 1, so index 1 is the smallest that
  // fails.
  auto index = read_buffered(kControl, R"([1,{}])");
  EXPECT_NE(index.error().message.find("variant index 0 <= i < 1"), std::string::npos);
}

}  // namespace
