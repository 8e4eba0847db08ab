/*
 * Pins the JSON form of a record made of two strings, an action and an optional boolean: an array
 * of four elements in fixed order. One test compares the written text exactly; the others read
 * documents through kCodec, once straight from the text and once from a tree built first. Both
 * paths must agree unless a row of the table says otherwise, and the last test looks at a document
 * that both refuse with different codes.
 */
#include "libzandorix/ipc/records/switch_sides.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;
using Action = SwitchSidesUuidAction;

const Codec<SwitchSidesUuid> kCodec{parse_switch_sides_uuid_content,
                                    read_switch_sides_uuid_content};

TEST(SwitchSidesUuidTest, Writer_ExactCompactForms) {
  auto w = [](const SwitchSidesUuid& v) {
    return written([&](json::Output& o) { write_switch_sides_uuid(o, v); });
  };
  // An absent boolean is written as null and keeps its place, so the array has four elements
  // either way, and null stays distinct from false.
  EXPECT_EQ(w({"u", "p", Action::Check, std::nullopt}), R"(["u","p","Check",null])");
  EXPECT_EQ(w({"u", "p", Action::Check, true}), R"(["u","p","Check",true])");
  EXPECT_EQ(w({"u", "p", Action::Consume, false}), R"(["u","p","Consume",false])");
  // The content form continues an object already begun: with true passed to ObjectWriter the text
  // starts with a comma, and no braces are written.
  EXPECT_EQ(written([](json::Output& o) {
              json::ObjectWriter obj(o, true);
              write_switch_sides_uuid_content(obj, {"a\"b", "", Action::Check, std::nullopt});
            }),
            R"(,"c":["a\"b","","Check",null])");
}

TEST(SwitchSidesUuidTest, Documents_AcceptedOrRefused) {
  SwitchSidesUuid check{"u", "p", Action::Check, std::nullopt};
  SwitchSidesUuid consume{"u", "p", Action::Consume, std::nullopt};
  SwitchSidesUuid yes{"u", "p", Action::Check, true};
  run_cases(
      kCodec,
      std::vector<Case<SwitchSidesUuid>>{
          {R"(["u","p","Check",null])", check},
          {R"([ "u" , "p" , "Check" , true ])", yes},
          {R"(["u","p","Consume",false])", SwitchSidesUuid{"u", "p", Action::Consume, false}},
          {R"(["u","p",{"Consume":null},null])", consume},
          {R"(["u","p","\u0043heck",null])", check},
          // The empty object as the action's value is taken from buffered content only.
          {R"(["u","p",{"Consume":{}},null])", consume, Only::Buffered, ErrorCode::InvalidType},
          {R"(["u","p","check",null])", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"(["u","p",0,null])", std::nullopt, Only::Both},
          {R"(["u","p",{"Check":null,"x":1},null])", std::nullopt, Only::Both},
          {R"(["u","p",{},null])", std::nullopt, Only::Both},
          {R"(["u","p",{"Check":1},null])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(["u","p",["Check"],null])", std::nullopt, Only::Both},
          {R"(["u","p",null,null])", std::nullopt, Only::Both},
          {R"(["u","p","Check"])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"(["u","p","Check",null,1])", std::nullopt, Only::Both},
          {R"(["u","p","Check",0])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(["u","p","Check","true"])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"([1,"p","Check",null])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(["u",null,"Check",null])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"0":"u","1":"p","2":"Check","3":null})", std::nullopt, Only::Both,
           ErrorCode::InvalidType},
          {R"([])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"(null)", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"("u")", std::nullopt, Only::Both, ErrorCode::InvalidType},
      });
}

TEST(SwitchSidesUuidTest, SurplusElement_TrailingDirectlyLengthBuffered) {
  const char* doc = R"(["u","p","Check",null,1])";
  auto d = read_direct(kCodec, doc);
  auto b = read_buffered(kCodec, doc);
  ASSERT_FALSE(d.has_value());
  ASSERT_FALSE(b.has_value());
  // Read directly, the fifth element shows up as a comma where the closing bracket is due. In the
  // tree the array is already complete, and its length of 5 fails against 4.
  EXPECT_EQ(d.error().code, ErrorCode::TrailingCharacters);
  EXPECT_EQ(b.error().code, ErrorCode::InvalidLength);
  EXPECT_NE(b.error().message.find("4 elements in sequence"), std::string::npos);
  auto short_one = read_direct(kCodec, R"(["u","p"])");
  ASSERT_FALSE(short_one.has_value());
  EXPECT_NE(short_one.error().message.find("tuple variant Data::SwitchSidesUuid with 4 elements"),
            std::string::npos)
      << short_one.error().message;
}

}  // namespace
