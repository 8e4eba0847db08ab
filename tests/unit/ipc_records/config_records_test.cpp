/*
 * Checks the readers and writers of the configuration records: the two records, the optional proxy
 * entry inside the second, and the pair that holds both. A Codec joins two ways of reading the
 * same type, one straight from a Reader and one from an already buffered Value, and run_cases
 * takes it with a table of documents and expected results. Writers are compared with exact text,
 * and written text is fed back to the readers. The tables also separate wrong field values, which
 * mostly fall back to defaults, from faults that refuse the whole content.
 */
#include "libzandorix/ipc/records/config_records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;

std::string write_identity(const Config& v) {
  return written([&](json::Output& o) { write_config(o, v); });
}

// The first function reads from text and the second from a buffered value. Both must follow the
// same rules, apart from rows marked for one of them.
const Codec<Config> kIdentity{parse_config, read_config};
const Codec<Config2> kConfig2{parse_config2, read_config2};
const Codec<std::optional<Socks5Server>> kSocks{
    parse_socks5_server, [](json::Value&& v) -> json::ReadResult<std::optional<Socks5Server>> {
      // Null is settled here because the content reader below is for a server that is present. The
      // direct parser deals with null itself.
      if (v.is_null()) return std::optional<Socks5Server>();
      auto s = read_socks5_server_content(std::move(v));
      if (!s) return std::unexpected(std::move(s.error()));
      return std::optional<Socks5Server>(std::move(*s));
    }};

// The pair content, compared through its written form (the store's Config
// compares by what it holds).
struct PairText {
  // Empty stands for a null content, which differs from a pair of default records; that pair has a
  // text.
  std::optional<std::string> text;
  bool operator==(const PairText&) const = default;
};
const Codec<PairText> kPair{
    [](json::Reader& r) -> json::ReadResult<PairText> {
      // There are two layers to unpack: the outer result says whether reading failed, and the
      // optional inside it whether the content was null.
      auto v = parse_config_records(r);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!*v) return PairText{};
      return PairText{written([&](json::Output& o) { write_config_records_value(o, *v); })};
    },
    [](json::Value&& t) -> json::ReadResult<PairText> {
      auto v = read_config_records_content(std::move(t));
      if (!v) return std::unexpected(std::move(v.error()));
      if (!*v) return PairText{};
      // Uses the same writer as the direct route, so equal texts mean that both routes read the
      // same records.
      return PairText{written([&](json::Output& o) { write_config_records_value(o, *v); })};
    }};

// There is no "id" here because an empty one is left out when written. The other fields are
// written even when they hold defaults.
constexpr std::string_view kDefaultConfig =
    R"({"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})";
constexpr std::string_view kDefaultConfig2 =
    R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})";

// Sets the first two fields in record order, which is what a two-element array fills.
Config identity(std::string id, std::string enc_id) {
  Config f;
  f.id = std::move(id);
  f.enc_id = std::move(enc_id);
  return f;
}

TEST(ConfigRecordsTest, Writer_DefaultsExactAndIdLeftOutWhenEmpty) {
  std::string both = written([](json::Output& o) {
    // The flag makes the output begin with a comma, as if a member had been written before. That
    // is how the content follows the tag in the envelope.
    json::ObjectWriter obj(o, true);
    write_config_records(obj, ConfigRecords{});
  });
  EXPECT_EQ(both,
            ",\"c\":[" + std::string(kDefaultConfig) + "," + std::string(kDefaultConfig2) + "]");
  // Absent records still write the member, with null as its content.
  EXPECT_EQ(written([](json::Output& o) {
              json::ObjectWriter obj(o, true);
              write_config_records(obj, std::nullopt);
            }),
            ",\"c\":null");
  EXPECT_EQ(write_identity(Config{}), kDefaultConfig);

  Config f;
  f.id = "123456789";
  f.enc_id = "00sealed";
  f.password = "01stored";
  f.salt = "s\\alt";
  // The lengths are given because the second string is a single zero byte; without a length it
  // would be read as an empty string.
  f.key_pair = qem_common::config::KeyPair(std::string("\x01\x02\xff", 3), std::string("\x00", 1));
  f.key_confirmed = true;
  f.keys_confirmed = {{"a", true}, {"b", false}};
  // Key bytes appear as numbers, so \xff becomes 255 and the zero byte becomes [0], not an empty
  // array.
  EXPECT_EQ(
      write_identity(f),
      R"({"id":"123456789","enc_id":"00sealed","password":"01stored","salt":"s\\alt",)"
      R"("key_pair":[[1,2,255],[0]],"key_confirmed":true,"keys_confirmed":{"a":true,"b":false}})");
  // The second row has no "id" and must still give a default record, so leaving it out on writing
  // loses nothing.
  run_cases(kIdentity, {{write_identity(f), f}, {std::string(kDefaultConfig), Config{}}});
}

TEST(ConfigRecordsTest, Config2_WrittenAndReadBack) {
  Config2 c;
  c.rendezvous_server = "rs.example:21116";
  c.nat_type = -1;
  // The largest 32-bit signed value, which has to come back unchanged.
  c.serial = 2147483647;
  c.unlock_pin = "1234";
  c.trusted_devices = "00abc";
  // The quote and the newline show that strings in the nested record are escaped like those
  // outside it.
  c.socks = Socks5Server("socks5://h:1080", "u\"", "p\n");
  c.options = {{"allow-auto-update", "Y"}, {"é", ""}};
  std::string doc = written([&](json::Output& o) { write_config2(o, c); });
  EXPECT_EQ(doc,
            R"({"rendezvous_server":"rs.example:21116","nat_type":-1,"serial":2147483647,)"
            R"("unlock_pin":"1234","trusted_devices":"00abc","socks":{"proxy":"socks5://h:1080",)"
            R"("username":"u\"","password":"p\n"},"options":{"allow-auto-update":"Y","é":""}})");
  run_cases(kConfig2, {{doc, c}, {std::string(kDefaultConfig2), Config2{}}});
}

TEST(ConfigRecordsTest, PairContent_ShapeIsStrict) {
  std::string defaults =
      "[" + std::string(kDefaultConfig) + "," + std::string(kDefaultConfig2) + "]";
  // Each half may be an empty object or an empty array and then takes its defaults, but there must
  // be exactly two halves and neither may be null. A fault that a record does not forgive, such as
  // "socks":5 or a repeated "id", refuses the pair as a whole.
  run_cases(kPair, std::vector<Case<PairText>>{
                       {"null", PairText{}},
                       {"[{},{}]", PairText{defaults}},
                       {" [ [ ] , [ ] ] ", PairText{defaults}},
                       {"[]", std::nullopt, Only::Both, ErrorCode::InvalidLength},
                       {"[{}]", std::nullopt, Only::Both, ErrorCode::InvalidLength},
                       {"[{},{},{}]", std::nullopt, Only::Both},
                       {"{}", std::nullopt, Only::Both, ErrorCode::InvalidType},
                       {"\"x\"", std::nullopt, Only::Both, ErrorCode::InvalidType},
                       {"5", std::nullopt, Only::Both, ErrorCode::InvalidType},
                       {"true", std::nullopt, Only::Both, ErrorCode::InvalidType},
                       {"[null,{}]", std::nullopt, Only::Both, ErrorCode::InvalidType},
                       {"[{},\"x\"]", std::nullopt, Only::Both, ErrorCode::InvalidType},
                       {"[{},{\"socks\":5}]", std::nullopt, Only::Both},
                       {"[{\"id\":\"a\",\"id\":\"b\"},{}]", std::nullopt, Only::Both,
                        ErrorCode::DuplicateField},
                       {"[{},{\"options\":{\"k\":\"v\"} ]", std::nullopt, Only::Both},
                   });
}

// A field of the wrong type keeps its default and reading goes on, so {"id":5,"salt":"s"} still
// yields the salt.
TEST(ConfigRecordsTest, IdentityFields_LenientOneByOne) {
  Config salt_only;
  salt_only.salt = "s";
  Config pair_ok;
  pair_ok.key_pair = qem_common::config::KeyPair(std::string("\x01\x02", 2), std::string("\x03", 1));
  Config confirmed;
  confirmed.keys_confirmed = {{"a", false}, {"b", true}};
  confirmed.key_confirmed = true;
  // Leniency stops at the structure. A repeated field is refused even if its second value has the
  // wrong type, and an array of eight elements is too long for the seven fields. Compound fields
  // are taken whole or not at all: one bad byte drops the key pair, and {"a":true,"b":1} leaves
  // the map empty. A key repeated inside that map is allowed and its last value counts.
  run_cases(
      kIdentity,
      std::vector<Case<Config>>{
          {"{}", Config{}},
          {"[]", Config{}},
          {R"({"id":5,"salt":"s"})", salt_only},
          {R"({"id":[1,[2]],"salt":"s"})", salt_only},
          {R"({"id":{"a":[{}]},"salt":"s","id2":null})", salt_only},
          {R"({"ID":"a"})", Config{}},
          {R"({"extra":{"deep":[1,2,3]}})", Config{}},
          {R"(["a","b"])", identity("a", "b")},
          {R"(["a","b","","",[[],[]],false,{},7])", std::nullopt, Only::Both},
          {R"({"id":"a","id":"b"})", std::nullopt, Only::Both, ErrorCode::DuplicateField},
          {R"({"id":"a","id":5})", std::nullopt, Only::Both, ErrorCode::DuplicateField},
          {R"({"key_pair":[[1,2],[3]]})", pair_ok},
          {R"({"key_pair":[[],[]]})", Config{}},
          {R"({"key_pair":[[1,2]]})", Config{}},
          {R"({"key_pair":[[1],[2],[3]]})", Config{}},
          {R"({"key_pair":[[1],[2],[3]],"salt":"s"})", salt_only},
          {R"({"key_pair":[[256],[1]]})", Config{}},
          {R"({"key_pair":[[1],[-1]]})", Config{}},
          {R"({"key_pair":[[1.0],[1]]})", Config{}},
          {R"({"key_pair":["ab",[1]]})", Config{}},
          {R"({"key_pair":[[1,[2,{"x":3}]],[1]]})", Config{}},
          {R"({"key_pair":"x"})", Config{}},
          {R"({"key_pair":null})", Config{}},
          {R"({"key_confirmed":"true","keys_confirmed":{"a":false,"b":true}})",
           [&] {
             // The flag is given as the string "true" and falls back to false, while the map
             // beside it is still read. The expected value is therefore a copy of the confirmed
             // record with the flag cleared.
             auto c = confirmed;
             c.key_confirmed = false;
             return c;
           }()},
          {R"({"key_confirmed":true,"keys_confirmed":{"a":true,"b":true,"a":false}})", confirmed},
          {R"({"keys_confirmed":{"a":true,"b":1}})", Config{}},
          {R"({"keys_confirmed":{"a":null}})", Config{}},
          {R"({"keys_confirmed":[]})", Config{}},
          {R"({"key_confirmed":1})", Config{}},
          {R"({"enc_id":null,"password":true,"salt":[]})", Config{}},
          // A field value of the wrong form is passed over whole: at any depth
          // directly, within the nesting limit when buffered.
          {"{\"key_pair\":" + nested_arrays(300) + "}", Config{}, Only::Direct,
           ErrorCode::RecursionLimitExceeded},
          {"{\"salt\":" + nested_arrays(300) + "}", Config{}, Only::Direct,
           ErrorCode::RecursionLimitExceeded},
          // Malformed JSON is no wrong form: it refuses the content.
          {R"({"salt":nul})", std::nullopt, Only::Both},
          {R"({"key_pair":[[1,],[2]]})", std::nullopt, Only::Both, ErrorCode::TrailingComma},
          {R"({"keys_confirmed":{"a":tru}})", std::nullopt, Only::Both},
          {"{\"salt\":\"a\tb\"}", std::nullopt, Only::Both},
          {R"({"salt":"\ud800"})", std::nullopt, Only::Both},
          {"null", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {"\"x\"", std::nullopt, Only::Both, ErrorCode::InvalidType},
      });
}

TEST(ConfigRecordsTest, Config2Fields_LenientExceptSocks) {
  // Zero is also the default, so nat(0) is what the rows expect when the number is out of range or
  // in a wrong form.
  auto nat = [](std::int32_t n) {
    Config2 c;
    c.nat_type = n;
    return c;
  };
  Config2 options;
  // The document gives "k" twice, first "1" and then "2", and the later one wins.
  options.options = {{"k", "2"}};
  Config2 empty_socks;
  // A server that is present with empty fields is not the same as no server, so {} and null lead
  // to different records.
  empty_socks.socks = Socks5Server();
  Config2 array_socks;
  // The array form fills the fields in order, and the missing third one stays empty.
  array_socks.socks = Socks5Server("p", "u", "");
  Config2 from_array;
  from_array.rendezvous_server = "r";
  from_array.nat_type = 1;
  // "socks" is strict about its own shape and lenient inside it: a string or a number refuses the
  // whole record, while {"proxy":1} gives a server with an empty proxy. In "options" a single
  // value that is not a string discards the whole map, including the good entries before it.
  run_cases(
      kConfig2,
      std::vector<Case<Config2>>{
          {"{}", Config2{}},
          {R"({"nat_type":3.0})", nat(0)},
          {R"({"nat_type":"3"})", nat(0)},
          {R"({"nat_type":2147483648})", nat(0)},
          {R"({"nat_type":-2147483649})", nat(0)},
          {R"({"nat_type":1e1})", nat(0)},
          {R"({"nat_type":-1})", nat(-1)},
          {R"({"nat_type":-2147483648})", nat(-2147483648)},
          {R"({"options":{"k":"1","k":"2"}})", options},
          {R"({"options":{"k":null}})", Config2{}},
          {R"({"options":{"a":"1","k":5,"b":"2"}})", Config2{}},
          {R"({"options":"k=v"})", Config2{}},
          {R"({"socks":null})", Config2{}},
          {R"({"socks":{}})", empty_socks},
          {R"({"socks":{"proxy":1}})", empty_socks},
          {R"({"socks":["p","u"]})", array_socks},
          {R"({"socks":{"password":["x"],"other":{}}})", empty_socks},
          {R"(["r",1])", from_array},
          {R"({"socks":"x"})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"socks":5})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"socks":true})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"socks":["a","b","c","d"]})", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"({"socks":{"proxy":"a","proxy":"b"}})", std::nullopt, Only::Both,
           ErrorCode::DuplicateField},
          {R"({"socks":null,"socks":null})", std::nullopt, Only::Both, ErrorCode::DuplicateField},
          {R"(["",0,0,"","",null,{},1])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
      });
}

TEST(ConfigRecordsTest, Socks5Server_OptionalRecord) {
  // Up to three elements fill proxy, username and password in that order, so [] is a present
  // server with empty fields and a fourth element is refused.
  run_cases(kSocks, std::vector<Case<std::optional<Socks5Server>>>{
                        {"null", std::optional<Socks5Server>()},
                        {R"({"proxy":"http://p:3128","username":"","password":"pw"})",
                         Socks5Server("http://p:3128", "", "pw")},
                        {R"({"username":"u"})", Socks5Server("", "u", "")},
                        {R"(["a","b","c"])", Socks5Server("a", "b", "c")},
                        {R"([])", Socks5Server()},
                        {R"(["a","b","c","d"])", std::nullopt, Only::Both},
                        {R"("socks5://x")", std::nullopt, Only::Both, ErrorCode::InvalidType},
                    });
  // All three fields are written even when empty, which keeps an empty server apart from the null
  // written for an absent one.
  EXPECT_EQ(written([](json::Output& o) { write_socks5_server(o, Socks5Server()); }),
            R"({"proxy":"","username":"","password":""})");
  EXPECT_EQ(written([](json::Output& o) { write_socks5_server(o, std::nullopt); }), "null");
}

TEST(ConfigRecordsTest, SharedWriters_KeyPairAndOptionMap) {
  EXPECT_EQ(written([](json::Output& o) { write_key_pair(o, {{1}, {2, 3}}); }), "[[1],[2,3]]");
  // An empty pair still writes both of its halves, because the reader accepts exactly two arrays.
  EXPECT_EQ(written([](json::Output& o) { write_key_pair(o, {}); }), "[[],[]]");
  EXPECT_EQ(written([](json::Output& o) { write_string_map(o, qem_common::config::OptionMap{}); }),
            "{}");
  EXPECT_EQ(written([](json::Output& o) {
              write_string_map(o, qem_common::config::OptionMap{{"a", "\x1f"}, {"b", "/"}});
            }),
            R"({"a":"\u001f","b":"/"})");
}

}  // namespace
