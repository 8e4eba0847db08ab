/*
 * Checks the JSON form of the portable service messages, which are tagged variants nested as the
 * "c" member of an outer record. The writer emits that member as a fragment, and the tests cut off
 * its prefix to get a document the readers can take alone. Contents range from nothing through
 * flags, an optional count and byte lists to a tuple of six mixed values. The acceptance table
 * then probes the limits of each shape and the differences between the two readers.
 */
#include "libzandorix/ipc/records/portable_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;
using P = DataPortableService;

const Codec<P> kCodec{parse_portable_service_content, read_portable_service_content};

TEST(PortableServiceRecordTest, Writer_ExactFormsAndReadBack) {
  // Pairs a message with the exact fragment expected for it, including the leading comma.
  struct Row {
    P value;
    const char* member;
  };
  // An empty ConnCount is still written, as "c":null, while Ping and the other variants without
  // content have no "c". Byte lists are arrays of numbers, so the bytes 1 and 2 become [1,2] and
  // an empty list becomes [].
  const std::vector<Row> rows = {
      Row{P{P::Ping{}}, R"(,"c":{"t":"Ping"})"},
      Row{P{P::Pong{}}, R"(,"c":{"t":"Pong"})"},
      Row{P{P::AuthToken{"tok\"en"}}, R"(,"c":{"t":"AuthToken","c":"tok\"en"})"},
      Row{P{P::AuthResult{true}}, R"(,"c":{"t":"AuthResult","c":true})"},
      Row{P{P::ConnCount{std::nullopt}}, R"(,"c":{"t":"ConnCount","c":null})"},
      Row{P{P::ConnCount{3}}, R"(,"c":{"t":"ConnCount","c":3})"},
      Row{P{P::Mouse{{json::Bytes{1, 2}, -5, "s", 7, true, false}}},
          R"(,"c":{"t":"Mouse","c":[[1,2],-5,"s",7,true,false]})"},
      Row{P{P::Pointer{{json::Bytes{}, 9}}}, R"(,"c":{"t":"Pointer","c":[[],9]})"},
      Row{P{P::Key{{97}}}, R"(,"c":{"t":"Key","c":[97]})"},
      Row{P{P::RequestStart{}}, R"(,"c":{"t":"RequestStart"})"},
      Row{P{P::WillClose{}}, R"(,"c":{"t":"WillClose"})"},
      Row{P{P::CmShowElevation{false}}, R"(,"c":{"t":"CmShowElevation","c":false})"},
  };
  for (const Row& row : rows) {
    std::string member = written([&](json::Output& o) {
      // Passing true stands for an earlier member in the outer object, which accounts for the
      // comma at the start of the fragment.
      json::ObjectWriter obj(o, true);
      write_portable_service_content(obj, row.value);
    });
    EXPECT_EQ(member, row.member);
    // The prefix ,"c": is five characters long, so substr(5) turns ,"c":{"t":"Ping"} into
    // {"t":"Ping"}.
    run_cases(kCodec, {{member.substr(5), row.value}});
  }
}

TEST(PortableServiceRecordTest, Documents_AcceptedOrRefused) {
  P ping{P::Ping{}};
  // ConnCount may lack its "c" and then reads as no count, whereas AuthToken and Key without one
  // are MissingField. The allowance is for the object form: ["ConnCount"] is still too short.
  // Number limits differ by place: ConnCount goes up to 18446744073709551615, the fourth Mouse
  // element up to 4294967295, and a byte of Key fails at 256.
  run_cases(
      kCodec,
      concat(unit_variant_cases<P>("Ping", ping), {
          {R"({"t":"ping"})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"("Ping")", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"(null)", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"ConnCount"})", P{P::ConnCount{std::nullopt}}},
          {R"(["ConnCount"])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"({"t":"ConnCount","c":0})", P{P::ConnCount{0}}},
          {R"({"t":"ConnCount","c":18446744073709551615})",
           P{P::ConnCount{18446744073709551615ull}}},
          {R"({"t":"ConnCount","c":-1})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"({"t":"ConnCount","c":1.0})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"AuthToken"})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"Key"})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"Key","c":"ab"})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"Key","c":[256]})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"({"t":"Mouse","c":[[],0,"",0,false]})", std::nullopt, Only::Both,
           ErrorCode::InvalidLength},
          {R"({"t":"Mouse","c":[[],0,"",4294967295,true,true]})",
           P{P::Mouse{{json::Bytes{}, 0, "", 4294967295u, true, true}}}},
          {R"({"t":"Mouse","c":[[],0,"",4294967296,true,true]})", std::nullopt, Only::Both,
           ErrorCode::InvalidValue},
          {R"({"t":"Mouse","c":[[],0,"",0,true,true,1]})", std::nullopt, Only::Both},
          {R"({"t":"Mouse","c":{}})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"([6,[[1],2]])", P{P::Pointer{{json::Bytes{1}, 2}}}, Only::Buffered,
           ErrorCode::InvalidType},
          {R"([11,null])", std::nullopt, Only::Both},
          {R"({"t":"Pointer","c":[[1],2,3]})", std::nullopt, Only::Both},
          {R"({"t":"Pointer","c":[[1]]})", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"({"t":"AuthResult","c":"true"})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"CmShowElevation","c":null})", std::nullopt, Only::Both, ErrorCode::InvalidType},
      }));
  // The buffered reader has the whole array at hand and can state its length, 3, against the 2
  // elements Pointer takes.
  auto b = read_buffered(kCodec, R"({"t":"Pointer","c":[[1],2,3]})");
  EXPECT_NE(b.error().message.find("invalid length 3, expected 2 elements in sequence"),
            std::string::npos);
  // The text reader stops after two elements, so the same document fails on what follows them and
  // not on its length.
  EXPECT_EQ(read_direct(kCodec, R"({"t":"Pointer","c":[[1],2,3]})").error().code,
            ErrorCode::TrailingCharacters);
  // The array ends one flag short of the six Mouse needs, and the message must give both numbers.
  auto short_mouse = read_direct(kCodec, R"({"t":"Mouse","c":[[],0,"",0,false]})");
  EXPECT_NE(short_mouse.error().message.find("invalid length 5, expected a tuple of size 6"),
            std::string::npos);
  // Ping accepts no object as content, not even an empty one, and the message names the variant
  // concerned.
  auto unit = read_direct(kCodec, R"({"t":"Ping","c":{}})");
  EXPECT_NE(unit.error().message.find("unit variant DataPortableService::Ping"), std::string::npos);
}

}  // namespace
