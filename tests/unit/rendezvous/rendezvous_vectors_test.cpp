/*
 * Pins the wire form of the rendezvous message to literal hex, in both directions. One table holds
 * messages that must write to exact bytes and read back equal. A second holds inputs whose reading
 * may drop or normalise something, so the parsed message and its rewritten bytes are checked
 * apart. A third holds inputs that must fail the whole parse, followed by checks on both sides of
 * the nesting limit. Table text goes through from_hex before parsing, and expected bytes are
 * brought to to_hex form before they are compared.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../frames/child_process.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"

namespace {

using namespace qem_common::rendezvous;
using frames_test::from_hex;
using frames_test::to_hex;

// The setter changes the message in place, so a table row can build a complete message in one
// expression.
RendezvousMessage with_payload(auto setter) {
  RendezvousMessage m;
  setter(m);
  return m;
}

// A failed write is recorded and yields "<error>", which matches no hex text, so the caller's
// comparison fails too and the remaining rows still run.
std::string written(const RendezvousMessage& m) {
  auto bytes = m.write_to();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? to_hex(*bytes) : "<error>";
}

// A failed parse is recorded before the empty message is returned. A row that expects an empty
// message therefore cannot pass by accident.
RendezvousMessage parsed(std::string_view hex) {
  const auto bytes = from_hex(hex);
  auto m = RendezvousMessage::merge_from(bytes);
  EXPECT_TRUE(m.has_value()) << hex << ": " << (m ? "" : m.error().message);
  return m ? std::move(*m) : RendezvousMessage{};
}

std::string hex(std::string_view spaced) { return to_hex(from_hex(spaced)); }

struct Vector {
  std::string name;
  RendezvousMessage message;
  std::string wire;
};

// Messages whose wire form is fixed: written exactly so, and read back to the same
// message.
TEST(RendezvousVectorsTest, FixedVectorsWriteAndReadBack) {
  // A chosen alternative is written even when it holds zero, false or an empty string, unlike a
  // plain scalar at its default. Index 1 of this choice goes out as tag 28 (field 5) and index 2
  // as tag 30 (field 6), both after field 12 (tag 62), so the bytes are not in field-number order.
  RendezvousPayload11 p11_int;
  p11_int.f12 = "a";
  p11_int.choice.emplace<1>(0);
  RendezvousPayload11 p11_bool;
  p11_bool.f12 = "a";
  p11_bool.f1 = {0x01};
  p11_bool.choice.emplace<2>(false);
  RendezvousPayload19 p19;
  p19.f12 = "z";
  p19.choice.emplace<1>("");

  // Reading a row: A2 01 is the varint 162 = 20 * 8 + 2, field 20 with a length; 02 is that
  // length, 08 is field 1 as a varint and 03 its value. Serial 0 is left out but its payload is
  // still announced, giving A2 01 00. An int32 of -1 is sign-extended to 64 bits and takes ten
  // bytes. Port 21116 splits into 7-bit groups, lowest first: FC A4 01.
  const std::vector<Vector> vectors = {
      {"empty message", RendezvousMessage{}, ""},
      {"TestNatRequest serial 3", with_payload([](auto& m) { m.set_test_nat_request({3, {}}); }), "A2 01 02 08 03"},
      {"TestNatRequest serial 0", with_payload([](auto& m) { m.set_test_nat_request({0, {}}); }), "A2 01 00"},
      {"TestNatRequest serial -1", with_payload([](auto& m) { m.set_test_nat_request({-1, {}}); }),
       "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"TestNatRequest serial max", with_payload([](auto& m) { m.set_test_nat_request({2147483647, {}}); }),
       "A2 01 06 08 FF FF FF FF 07"},
      {"KeyExchange", with_payload([](auto& m) { m.set_key_exchange({{{0x01, 0x02}}, 1, {}, {}}); }),
       "CA 01 06 0A 02 01 02 10 01"},
      {"KeyExchange version 0", with_payload([](auto& m) { m.set_key_exchange({{}, 0, {}, {}}); }), "CA 01 00"},
      {"KeyExchange version max", with_payload([](auto& m) { m.set_key_exchange({{}, 4294967295u, {}, {}}); }),
       "CA 01 06 10 FF FF FF FF 0F"},
      {"KeyExchange empty key kept", with_payload([](auto& m) { m.set_key_exchange({{{}}, 0, {}, {}}); }),
       "CA 01 02 0A 00"},
      {"TestNatResponse without cu",
       with_payload([](auto& m) { m.set_test_nat_response({21116, std::nullopt, {}}); }), "AA 01 04 08 FC A4 01"},
      {"TestNatResponse with empty cu",
       with_payload([](auto& m) { m.set_test_nat_response({21116, ConfigUpdate{}, {}}); }),
       "AA 01 06 08 FC A4 01 12 00"},
      {"ConfigUpdate with one empty server",
       with_payload([](auto& m) { m.set_config_update({0, {""}, {}}); }), "72 02 12 00"},
      {"ConfigUpdate empty", with_payload([](auto& m) { m.set_config_update({}); }), "72 00"},
      {"choice int32 0 after field 12", with_payload([&](auto& m) { m.template emplace<11>(p11_int); }),
       "5A 05 62 01 61 28 00"},
      {"choice false after field 12", with_payload([&](auto& m) { m.template emplace<11>(p11_bool); }),
       "5A 08 0A 01 01 62 01 61 30 00"},
      {"choice empty string after field 12", with_payload([&](auto& m) { m.template emplace<19>(p19); }),
       "9A 01 05 62 01 7A 22 00"},
      {"TextRecord in field 17", with_payload([](auto& m) { m.template emplace<17>(TextRecord{"hi", {}}); }),
       "8A 01 04 0A 02 68 69"},
      {"TextRecord in field 26", with_payload([](auto& m) { m.template emplace<26>(TextRecord{"hi", {}}); }),
       "D2 01 04 0A 02 68 69"},
      {"HttpProxyRequest",
       with_payload([](auto& m) {
         // The second header has an empty name and value and still appears as 1A 00, because
         // dropping it would change the number of headers. The body is one zero byte, which is not
         // an empty body, so it is written as 22 01 00.
         m.set_http_proxy_request({"GET", "/a?b", {{"k", "v", {}}, {"", "", {}}}, {0x00}, {}});
       }),
       "DA 01 18 0A 03 47 45 54 12 04 2F 61 3F 62 1A 06 0A 01 6B 12 01 76 1A 00 22 01 00"},
      {"HttpProxyResponse negative status",
       with_payload([](auto& m) { m.set_http_proxy_response({-2, {}, {}, "e", {}}); }),
       "E2 01 0E 08 FE FF FF FF FF FF FF FF FF 01 22 01 65"},
      {"Int64Record inside payload 9",
       with_payload([](auto& m) {
         RendezvousPayload09 p;
         // Setting a nested record makes it present even when it is empty: f9 becomes 4A 00. The
         // total is 13 bytes for f8 plus 2 for f9, the 0F in the header.
         p.f8 = Int64Record{-1, {}};
         p.f9 = TextRecord{};
         m.template emplace<9>(p);
       }),
       "4A 0F 42 0B 08 FF FF FF FF FF FF FF FF FF 01 4A 00"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(written(v.message), hex(v.wire));
    EXPECT_EQ(parsed(v.wire), v.message);
  }
}

// Where rewritten differs from input, reading has dropped, replaced, reordered or normalised
// something.
struct ReadCase {
  std::string name;
  std::string input;
  RendezvousMessage expected;
  std::string rewritten;  // the message written again
};

// Inputs that read to a message the writer does not reproduce byte for byte: the
// reading rules (last one wins, replace not merge, unknown fields kept, groups
// skipped) decide the result.
TEST(RendezvousVectorsTest, ReadingRules) {
  // Varint and fixed-width unknowns carry their number in v and leave b empty; length-delimited
  // ones carry their content in b with v at 0.
  auto unknown = [](std::uint32_t n, UnknownField::Wire w, std::uint64_t v, Bytes b = {}) {
    return UnknownField{n, w, v, std::move(b)};
  };
  using W = UnknownField::Wire;
  RendezvousMessage field6_varint;
  field6_varint.unknown_fields.push_back(unknown(6, W::Varint, 5));
  // The unknown field comes first in the input but is written last, so the order between known and
  // unknown fields is not kept.
  RendezvousMessage nat_and_unknown = with_payload([](auto& m) { m.set_test_nat_request({3, {}}); });
  nat_and_unknown.unknown_fields.push_back(unknown(6, W::Varint, 5));
  RendezvousMessage field30;
  field30.unknown_fields.push_back(unknown(30, W::LengthDelimited, 0, {0x07}));
  // Tag 0A gives field 1 a length where the port is a varint. The parse does not fail: the port
  // stays 0 and the bytes are kept in the nested message, not in the outer one.
  TestNatResponse port_as_bytes;
  port_as_bytes.unknown_fields.push_back(unknown(1, W::LengthDelimited, 0, {0x00}));
  // Both unknowns share field number 1 with the serial and do not disturb it. Fixed-width values
  // are little-endian, so the bytes 01 to 08 read as 0x0807060504030201.
  TestNatRequest fixed;
  fixed.serial = 3;
  fixed.unknown_fields = {unknown(1, W::Fixed64, 0x0807060504030201ull), unknown(1, W::Fixed32, 0x04030201u)};
  RendezvousPayload11 both_choices;
  both_choices.choice.emplace<2>(true);
  RendezvousPayload07 bool_two;
  bool_two.f2 = true;

  // Tag 0B opens a group for field 1 and 0C closes it; what lies between leaves no trace, not even
  // as unknown fields. Replacement is of whole messages: after 72 03 12 01 61, the second 72 02 08
  // 05 leaves serial 5 and no server "a".
  const std::vector<ReadCase> cases = {
      {"field 6 as a varint is unknown", "30 05", field6_varint, "30 05"},
      {"unknown written after the payload", "30 05 A2 01 02 08 03", nat_and_unknown, "A2 01 02 08 03 30 05"},
      {"field 30 is unknown", "F2 01 01 07", field30, "F2 01 01 07"},
      {"group skipped whole", "0B 08 01 12 01 00 0C A2 01 02 08 03",
       with_payload([](auto& m) { m.set_test_nat_request({3, {}}); }), "A2 01 02 08 03"},
      {"nested groups skipped", "0B 13 08 01 14 0C", RendezvousMessage{}, ""},
      {"group ended by the end of the input", "A2 01 02 08 03 0B 08 01",
       with_payload([](auto& m) { m.set_test_nat_request({3, {}}); }), "A2 01 02 08 03"},
      {"field 20 then 25 keeps only 25", "A2 01 02 08 03 CA 01 00",
       with_payload([](auto& m) { m.set_key_exchange({}); }), "CA 01 00"},
      {"second field 14 replaces the first", "72 03 12 01 61 72 02 08 05",
       with_payload([](auto& m) { m.set_config_update({5, {}, {}}); }), "72 02 08 05"},
      {"second cu replaces the first", "AA 01 09 12 03 12 01 61 12 02 08 05",
       with_payload([](auto& m) { m.set_test_nat_response({0, ConfigUpdate{5, {}, {}}, {}}); }),
       "AA 01 04 12 02 08 05"},
      {"three servers", "72 08 12 01 61 12 00 12 01 62",
       with_payload([](auto& m) { m.set_config_update({0, {"a", "", "b"}, {}}); }), "72 08 12 01 61 12 00 12 01 62"},
      {"last scalar wins", "A2 01 04 08 01 08 02", with_payload([](auto& m) { m.set_test_nat_request({2, {}}); }),
       "A2 01 02 08 02"},
      {"port as bytes is unknown", "AA 01 03 0A 01 00",
       with_payload([&](auto& m) { m.set_test_nat_response(port_as_bytes); }), "AA 01 03 0A 01 00"},
      {"fixed-width unknowns kept", "A2 01 10 08 03 09 01 02 03 04 05 06 07 08 0D 01 02 03 04",
       with_payload([&](auto& m) { m.set_test_nat_request(fixed); }),
       "A2 01 10 08 03 09 01 02 03 04 05 06 07 08 0D 01 02 03 04"},
      {"both choice fields: the later stays", "5A 04 28 05 30 01",
       with_payload([&](auto& m) { m.template emplace<11>(both_choices); }), "5A 02 30 01"},
      {"bool 2 reads true, writes 1", "3A 02 10 02", with_payload([&](auto& m) { m.template emplace<7>(bool_two); }),
       "3A 02 10 01"},
      {"ten-byte -1", "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01",
       with_payload([](auto& m) { m.set_test_nat_request({-1, {}}); }), "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"four-byte valid UTF-8", "8A 01 06 0A 04 F0 9F 98 80",
       with_payload([](auto& m) { m.template emplace<17>(TextRecord{"\xF0\x9F\x98\x80", {}}); }),
       "8A 01 06 0A 04 F0 9F 98 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parsed(c.input);
    EXPECT_EQ(m, c.expected);
    // Writes the parsed message, not the expected one, so the bytes show what reading really kept.
    EXPECT_EQ(written(m), hex(c.rewritten));
  }
}

// Gives n start-group tags with no end tags. An unclosed group at the end of the input is
// accepted, so only the depth can make such an input fail.
std::string groups(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "0B ";
  return s;
}

// Inputs that fail the whole parse: no message comes out.
TEST(RendezvousVectorsTest, MalformedInputFails) {
  // Values out of range are refused, not truncated: 80 80 80 80 10 is 16 << 28 = 2^32, one above
  // uint32, and the int32 row below range encodes -2147483649. In a ten-byte varint the last byte
  // holds bit 63 only, so 02 there overflows. A payload counts as one open level, so with 100
  // groups inside it reaches 101.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"length past the end", "A2 01 05 08 03"},
      {"nested length past its message", "AA 01 04 12 05 08 01"},
      {"lone end-group tag", "0C"},
      {"end-group inside a payload", "A2 01 01 0C"},
      {"wire type 6", "0E"},
      {"wire type 7", "0F 00"},
      {"field number 0", "00"},
      {"field number 0 inside a payload", "A2 01 02 02 00"},
      {"int32 above range", "A2 01 06 08 FF FF FF FF 0F"},
      {"int32 below range", "A2 01 0B 08 FF FF FF FF F7 FF FF FF FF 01"},
      {"uint32 above 32 bits", "CA 01 06 10 80 80 80 80 10"},
      {"varint of 11 bytes", "A2 01 0C 08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"varint above 64 bits", "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 02"},
      {"tag above 32 bits", "80 80 80 80 10"},
      {"input ends in a varint", "A2 01 02 08 FF"},
      {"input ends in a tag", "A2"},
      {"input ends in a fixed64", "A2 01 04 09 01 02 03"},
      {"invalid UTF-8", "72 03 12 01 FF"},
      {"overlong UTF-8", "8A 01 04 0A 02 C0 80"},
      {"surrogate in UTF-8", "8A 01 05 0A 03 ED A0 80"},
      {"UTF-8 above U+10FFFF", "8A 01 06 0A 04 F4 90 80 80"},
      {"truncated UTF-8", "8A 01 03 0A 01 E2"},
      {"101 open levels", groups(101)},
      {"payload plus 100 groups", "A2 01 64 " + groups(100)},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    auto m = RendezvousMessage::merge_from(from_hex(input));
    // Must stop the test here, since the next line reads the error, which a successful result does
    // not have.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, qem_common::ErrorKind::InvalidData);
  }
  // The limit is inclusive: 100 open levels are allowed.
  EXPECT_TRUE(RendezvousMessage::merge_from(from_hex(groups(100))).has_value());
  // Hex 63 is 99, one byte for each group; with the payload's own level that makes exactly 100.
  EXPECT_TRUE(RendezvousMessage::merge_from(from_hex("A2 01 63 " + groups(99))).has_value());
  // Deep hostile nesting is refused without exhausting the stack.
  std::string deep(1 << 20, '\x0B');
  EXPECT_FALSE(RendezvousMessage::merge_from(std::span<const std::uint8_t>(
                                                 reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size()))
                   .has_value());
}

}  // namespace
