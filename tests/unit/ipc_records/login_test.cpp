/*
 * Checks the JSON form of the login record, an object of 19 members. The helpers build documents
 * as text from one list of members, independently of the record's own writer, so tests can
 * reorder, drop, replace or add a member without help from the code under test. The list and
 * plain() describe the same record and must be changed together. Expected texts test the writer,
 * round trips join it to both readers, and a table of hand-built documents covers what the readers
 * accept and refuse.
 */
#include "libzandorix/ipc/records/login.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using json::ErrorCode;
using libzandorix::ipc::Login;

const Codec<Login> kCodec{libzandorix::ipc::parse_login_content,
                          libzandorix::ipc::read_login_content};

// The 19 members of the plain record (id 7, empty texts, all false), in field order.
std::vector<std::pair<std::string, std::string>> plain_members() {
  // The second of each pair is JSON text and not a plain value, so an empty string has to bring
  // its own quotes. The order matters too, because the missing-field test relies on "name" coming
  // before "keyboard".
  return {{"id", "7"},
          {"is_file_transfer", "false"},
          {"is_view_camera", "false"},
          {"is_terminal", "false"},
          {"peer_id", "\"\""},
          {"name", "\"\""},
          {"avatar", "\"\""},
          {"authorized", "false"},
          {"port_forward", "\"\""},
          {"keyboard", "false"},
          {"clipboard", "false"},
          {"audio", "false"},
          {"file", "false"},
          {"file_transfer_enabled", "false"},
          {"restart", "false"},
          {"recording", "false"},
          {"block_input", "false"},
          {"privacy_mode", "false"},
          {"from_switch", "false"}};
}

// Values are pasted in verbatim, which lets a caller insert malformed JSON on purpose. The
// separator goes after each comma and each colon, so passing whitespace tests spacing between
// tokens.
std::string object(const std::vector<std::pair<std::string, std::string>>& members,
                   std::string_view sep = "") {
  std::string s = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) s += std::string(",") + std::string(sep);
    s += "\"" + members[i].first + "\":" + std::string(sep) + members[i].second;
  }
  return s + "}";
}

// The plain members with one member replaced, removed (empty value) or added.
std::string with(std::string_view key, std::string value) {
  // Starts from a new list on each call, so one case cannot affect another.
  auto m = plain_members();
  auto it = std::find_if(m.begin(), m.end(), [&](auto& p) { return p.first == key; });
  // This test comes first, so an empty value removes only a key that is in the list. The match is
  // case-sensitive: "Name" is not found and is appended beside "name".
  if (it == m.end()) {
    m.emplace_back(std::string(key), std::move(value));
  } else if (value.empty()) {
    m.erase(it);
  } else {
    it->second = std::move(value);
  }
  return object(m);
}

// Sets the id alone and relies on Login's defaults being empty texts and false flags, as the
// member list has them.
Login plain() {
  Login l;
  l.id = 7;
  return l;
}

// A record chosen to strain the round trip: the lowest 32-bit id, and a name holding quotes, a
// backslash, a newline, a control byte and a two-byte UTF-8 character.
Login full() {
  Login l;
  l.id = -2147483648;
  l.is_file_transfer = true;
  l.is_terminal = true;
  l.peer_id = "12 34";
  l.name = "A \"quoted\"\\ name\n\x01 \xC3\xA9";
  l.avatar = "https://x/y.png";
  l.port_forward = "22:localhost:22";
  // From keyboard to from_switch the flags mostly alternate. Only file and file_transfer_enabled
  // are neighbours with the same value, so confusing a field with the next one would usually show.
  l.keyboard = l.audio = l.restart = l.block_input = l.from_switch = true;
  return l;
}

TEST(LoginRecordTest, Writer_ExactCompactFormInFieldOrder) {
  std::string got = written([](json::Output& o) {
    // With true the object writer acts as if a member had already been written, which is why the
    // expected text starts with a comma and has no outer braces.
    auto obj = json::ObjectWriter(o, true);
    libzandorix::ipc::write_login_content(obj, plain());
  });
  EXPECT_EQ(got,
            ",\"c\":{\"id\":7,\"is_file_transfer\":false,\"is_view_camera\":false,"
            "\"is_terminal\":false,\"peer_id\":\"\",\"name\":\"\",\"avatar\":\"\","
            "\"authorized\":false,\"port_forward\":\"\",\"keyboard\":false,\"clipboard\":false,"
            "\"audio\":false,\"file\":false,\"file_transfer_enabled\":false,\"restart\":false,"
            "\"recording\":false,\"block_input\":false,\"privacy_mode\":false,"
            "\"from_switch\":false}");
}

TEST(LoginRecordTest, WrittenRecords_ReadBackByBothPaths) {
  // The temporaries live as long as the braced list the loop walks, so the reference stays valid
  // through each pass.
  for (const Login& l : {plain(), full()}) {
    std::string doc = written([&](json::Output& o) { libzandorix::ipc::write_login(o, l); });
    run_cases(kCodec, {{doc, l}});
  }
}

TEST(LoginRecordTest, Documents_AcceptedOrRefused) {
  auto reversed = plain_members();
  std::reverse(reversed.begin(), reversed.end());
  // substr(1) drops the opening brace of the plain object so that its members can follow the extra
  // one: {"x":...,"id":7,...}. The other cases that put a member first use the same splice.
  std::string deep = "{\"x\":" + nested_arrays(200) + "," + object(plain_members()).substr(1);
  // Holds 19 correct values in field order, so its refusal can only be due to the array form and
  // not to a wrong count or type.
  std::string in_field_order_array =
      "[7,false,false,false,\"\",\"\",\"\",false,\"\",false,"
      "false,false,false,false,false,false,false,false,false]";
  Login min_id = plain();
  min_id.id = -2147483648;

  // A repeated unknown member is harmless, but a repeated "id" is DuplicateField even with the
  // same value. The id must fit in 32 signed bits: 2147483648 is one too many and gives
  // InvalidValue, whereas 1.0 and -0 are InvalidType. Flags do not accept 1 or "true", and null is
  // no substitute for a number, flag or text.
  run_cases(kCodec,
            std::vector<Case<Login>>{
                {object(plain_members()), plain()},
                {object(reversed, " \n\t\r"), plain()},
                {"{\"x\":[1,{\"y\":null}]," + object(plain_members()).substr(1), plain()},
                {with("x", "[1,{\"y\":null}]"), plain()},
                {"{\"x\":1,\"x\":2," + object(plain_members()).substr(1), plain()},
                // A key written with escapes names the same field.
                {"{\"\\u0069d\":7," + with("id", "").substr(1), plain()},
                {with("id", "-2147483648"), min_id},
                // Members that name no field are passed over at any depth when read
                // directly; buffered, the whole content falls under the nesting limit.
                {deep, plain(), Only::Direct, ErrorCode::RecursionLimitExceeded},
                {"{}", std::nullopt, Only::Both, ErrorCode::MissingField},
                {with("from_switch", ""), std::nullopt, Only::Both, ErrorCode::MissingField},
                {with("id", "2147483648"), std::nullopt, Only::Both, ErrorCode::InvalidValue},
                {with("id", "1.0"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("id", "-0"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("id", "\"7\""), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("id", "null"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("keyboard", "1"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("keyboard", "\"true\""), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("keyboard", "null"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("name", "null"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                {with("Name", "\"x\""), plain()},
                {"{\"id\":7," + object(plain_members()).substr(1), std::nullopt, Only::Both,
                 ErrorCode::DuplicateField},
                {in_field_order_array, std::nullopt, Only::Both, ErrorCode::InvalidType},
                {"null", std::nullopt, Only::Both, ErrorCode::InvalidType},
                {"\"Login\"", std::nullopt, Only::Both, ErrorCode::InvalidType},
                // Malformed text inside a passed-over member still refuses the record.
                {with("x", "[nul]"), std::nullopt, Only::Both},
                {object(plain_members()).insert(1, ","), std::nullopt, Only::Both},
            });
}

TEST(LoginRecordTest, MissingFields_FirstInFieldOrderIsNamed) {
  auto m = plain_members();
  // Removes two fields at once, so the message shows which one is reported: "name", the earlier in
  // field order.
  std::erase_if(m, [](auto& p) { return p.first == "name" || p.first == "keyboard"; });
  std::string doc = object(m);
  for (auto r : {read_direct(kCodec, doc), read_buffered(kCodec, doc)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::MissingField);
    EXPECT_NE(r.error().message.find("`name`"), std::string::npos) << r.error().message;
  }
  // A document of the wrong kind must be answered with a description of the record expected in its
  // place.
  auto not_object = read_direct(kCodec, "[]");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().message.find("struct variant Data::Login"), std::string::npos);
}

}  // namespace
