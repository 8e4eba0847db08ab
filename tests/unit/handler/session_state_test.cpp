/*
 * Exercises the process-wide state that connections share: switch-sides UUIDs, permission records,
 * connection lists and counters, along with the text rules for UUIDs, launch arguments and key
 * fingerprints. Times are passed in as arguments, so ages such as 9.9 and 10 seconds are exact and
 * no test sleeps. Each shared list carries its own mutex, which the tests hold in a short block
 * and release before calling the function that reads the list. Leftover entries would change later
 * answers, so the tables clear the state they use before each row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "handler_fixture.hpp"
#include "libzandorix/common/common.hpp"
#include "libzandorix/ipc/server/handler_support.hpp"
#include "libzandorix/server/connection.hpp"
#include "libzandorix/server/uuid.hpp"
#include "qem_common/config/paths.hpp"

namespace {

namespace conn = libzandorix::server::connection;
using libzandorix::server::Uuid;
using namespace std::chrono_literals;

class SessionStateTest : public handler_test::HandlerFixture {};

Uuid uuid_of(std::uint8_t fill) {
  Uuid u;
  u.fill(fill);
  return u;
}

TEST_F(SessionStateTest, UuidText_RoundTripsAndRefusesOtherForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid u = libzandorix::server::new_v4_uuid();
    // The high half of byte 6 must be 4, as in 0x4F, and the top two bits of byte 8 must be 10,
    // which leaves 0x80 to 0xBF.
    EXPECT_EQ(u[6] >> 4, 4) << "version nibble";
    EXPECT_EQ(u[8] & 0xC0, 0x80) << "RFC 4122 variant";
    const std::string text = libzandorix::server::uuid_to_string(u);
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[k], '-');
    for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    auto back = libzandorix::server::parse_uuid(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, u);
    seen.insert(text);
  }
  // All 64 texts differ, so no value was handed out twice.
  EXPECT_EQ(seen.size(), 64u);

  Uuid known{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
             0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  EXPECT_EQ(libzandorix::server::uuid_to_string(known), "123e4567-e89b-12d3-a456-426614174000");
  // Upper case is accepted on input although the output is lower case, so text that parses need
  // not come back letter for letter.
  EXPECT_EQ(*libzandorix::server::parse_uuid("123E4567-E89B-12D3-A456-426614174000"), known);

  // Each entry breaks one part of the 36-character form: no hyphens, one digit too few (35), one
  // too many (37), braces around it, or a non-hex letter at the right length.
  for (const char* bad : {"", "not-a-uuid", "123e4567e89b12d3a456426614174000",
                          "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
                          "{123e4567-e89b-12d3-a456-426614174000}",
                          "123e4567-e89b-12d3-a456-42661417400g"}) {
    EXPECT_FALSE(libzandorix::server::parse_uuid(bad).has_value()) << bad;
  }
  // An embedded NUL must not end the text early.
  EXPECT_FALSE(libzandorix::server::parse_uuid(
                   std::string("123e4567-e89b-12d3-a456-42661417400\0", 36))
                   .has_value());
}

TEST_F(SessionStateTest, CheckMap_AgeLimitActionsAndMismatches) {
  // One instant serves both the insert and the check, so an entry's age is exactly the row's value
  // however slowly the test runs.
  const auto now = conn::Clock::now();
  const Uuid grant = uuid_of(0xAB);
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    std::vector<conn::SwitchSidesAction> actions;
    std::vector<bool> answers;
  };
  // The age limit itself is already too old: 9900 ms is still found, 10000 ms is not. Consume
  // removes the entry it matches, so a second action gets false, while Check may be repeated.
  const Case cases[] = {
      {"fresh consume twice", 0ms,
       {conn::SwitchSidesAction::Consume, conn::SwitchSidesAction::Consume}, {true, false}},
      {"9.9 s old still consumable", 9900ms, {conn::SwitchSidesAction::Consume}, {true}},
      {"10 s old pruned", 10000ms, {conn::SwitchSidesAction::Consume}, {false}},
      {"check leaves it usable", 0ms,
       {conn::SwitchSidesAction::Check, conn::SwitchSidesAction::Check,
        conn::SwitchSidesAction::Consume},
       {true, true, true}},
      {"check after consume", 0ms,
       {conn::SwitchSidesAction::Consume, conn::SwitchSidesAction::Check}, {true, false}},
      // Inserted "after" now: its age cannot be computed, so it stays.
      {"entry from the future kept", -5000ms, {conn::SwitchSidesAction::Check}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn::test_hooks::reset_session_state();
    // A negative age puts the insertion time ahead of now: -5000 ms gives now + 5 s.
    conn::insert_switch_sides_check("peer-1", grant, now - c.age);
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
      auto r = conn::check_switch_sides_uuid(grant, c.actions[i], "peer-1", now);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.answers[i]) << "step " << i;
    }
  }

  conn::test_hooks::reset_session_state();
  // This one entry serves the rest of the test. A wrong UUID, another peer and a mere prefix of
  // the peer's name all miss, and the successful consume at the end proves that none of these
  // misses removed it.
  conn::insert_switch_sides_check("peer-1", grant, now);
  EXPECT_FALSE(*conn::check_switch_sides_uuid(uuid_of(0xAC), conn::SwitchSidesAction::Consume,
                                              "peer-1", now));
  EXPECT_FALSE(*conn::check_switch_sides_uuid(grant, conn::SwitchSidesAction::Consume, "peer-2",
                                              now));
  EXPECT_FALSE(*conn::check_switch_sides_uuid(grant, conn::SwitchSidesAction::Consume, "peer-",
                                              now));
  // A parse failure passes through and touches nothing.
  auto bad = libzandorix::server::parse_uuid("nope");
  // The check takes the parse result as it is, so a caller can hand it over without testing it
  // first and gets the same error back.
  auto r = conn::check_switch_sides_uuid(bad, conn::SwitchSidesAction::Consume, "peer-1", now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), bad.error());
  EXPECT_TRUE(*conn::check_switch_sides_uuid(grant, conn::SwitchSidesAction::Consume, "peer-1",
                                             now));
}

TEST_F(SessionStateTest, RequestMap_IsSeparateFromCheckMapAndPrunedOnInsert) {
  const auto t0 = conn::Clock::now();
  conn::insert_switch_sides_uuid("peer-1", uuid_of(1), t0);
  // Same peer, same UUID and no time passed, yet not found: a request is not a grant, since the
  // two maps are looked up separately.
  EXPECT_FALSE(*conn::check_switch_sides_uuid(uuid_of(1), conn::SwitchSidesAction::Check,
                                              "peer-1", t0));

  // A flood of distinct ids: entries past the age limit go on the next insert, so
  // the map holds only what arrived within the last ten seconds.
  for (int i = 0; i < 1000; ++i) {
    conn::insert_switch_sides_uuid("flood-" + std::to_string(i), uuid_of(2), t0);
  }
  // Replaces the entry of peer-1 and renews its time. The map now holds 1000 flood entries plus
  // this one, 1001 in all.
  conn::insert_switch_sides_uuid("peer-1", uuid_of(3), t0 + 9900ms);
  {
    auto& m = conn::SWITCH_SIDES_UUID_MAP();
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(m.entries.size(), 1001u) << "nothing is old enough yet";
    EXPECT_EQ(m.entries.at("peer-1").second, uuid_of(3)) << "a newer request replaces";
  }
  // The flood entries are now exactly 10 s old and go; peer-1 was renewed 100 ms ago and stays,
  // which with "late" leaves two.
  conn::insert_switch_sides_uuid("late", uuid_of(4), t0 + 10s);
  auto& m = conn::SWITCH_SIDES_UUID_MAP();
  std::lock_guard lock(m.mutex);
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_TRUE(m.entries.contains("peer-1"));
  EXPECT_TRUE(m.entries.contains("late"));
}

TEST_F(SessionStateTest, ControlPermissionsAndCounts) {
  using RM = conn::RemoteModify;
  struct Case {
    std::vector<RM> states;
    std::optional<bool> answer;
  };
  // One Disallowed settles the answer as false wherever it stands in the list. Without one, a
  // single Allowed gives true, and an empty or all-Unset list gives no answer at all.
  const Case cases[] = {
      {{}, std::nullopt},
      {{RM::Unset, RM::Unset}, std::nullopt},
      {{RM::Allowed}, true},
      {{RM::Unset, RM::Allowed}, true},
      {{RM::Allowed, RM::Disallowed}, false},
      {{RM::Disallowed, RM::Allowed}, false},
  };
  for (const auto& c : cases) {
    {
      auto& l = conn::CONTROL_PERMISSIONS();
      std::lock_guard lock(l.mutex);
      l.records.clear();
      for (RM s : c.states) l.records.push_back({s});
    }
    EXPECT_EQ(conn::control_permissions_remote_modify(), c.answer) << c.states.size();
  }

  EXPECT_EQ(conn::video_conn_count(), 0u);
  {
    auto& l = conn::video_conn_list();
    std::lock_guard lock(l.mutex);
    // Entry 2 is left out of the count because its flag is true, so three entries give 2.
    l.entries = {{1, false}, {2, true}, {3, false}};
  }
  EXPECT_EQ(conn::video_conn_count(), 2u);

  EXPECT_TRUE(conn::has_no_active_conns());
  // Either source alone makes the answer false: first the counter with an empty list, then the
  // list with the counter back at zero.
  conn::CONTROLLING_SESSION_COUNT().store(2);
  EXPECT_FALSE(conn::has_no_active_conns()) << "count alone, list empty";
  conn::CONTROLLING_SESSION_COUNT().store(0);
  EXPECT_TRUE(conn::has_no_active_conns());
  {
    auto& l = conn::ACTIVE_CONNECTIONS();
    std::lock_guard lock(l.mutex);
    l.ids.push_back(7);
  }
  EXPECT_FALSE(conn::has_no_active_conns());
  EXPECT_EQ(conn::active_conns(), std::vector<std::int32_t>{7});
}

TEST(LaunchFlags, ArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    bool server;
    bool plain;
  };
  // Only the argument right after the program path decides, so "--server" in third place has no
  // effect. It must match exactly to mean a server, but anything there that starts with two
  // hyphens already rules out a plain launch; "--Server" is therefore neither.
  const Case cases[] = {
      {{"/a/service"}, false, true},
      {{}, false, true},
      {{"/a/service", "--server"}, true, false},
      {{"/a/service", "--write-plists"}, false, false},
      {{"/a/service", "-s"}, false, true},
      {{"/a/service", "server"}, false, true},
      {{"/a/service", "-"}, false, true},
      {{"/a/service", "--"}, false, false},
      {{"/a/service", "--Server"}, false, false},
      {{"/a/service", "--server "}, false, false},
      {{"/a/service", "x", "--server"}, false, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make a trailing space, as in "--server ", visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(libzandorix::is_server_process_args(c.args), c.server) << shown;
    EXPECT_EQ(libzandorix::is_plain_launch_args(c.args), c.plain) << shown;
  }
}

TEST_F(SessionStateTest, CustomClientAndFingerprint) {
  // The stock name is compared exactly, so a different letter case or a trailing space already
  // makes a custom client.
  for (const auto& [name, custom] : std::vector<std::pair<std::string, bool>>{
           {"Zandorix", false}, {"zandorix", true}, {"Zandorix ", true}, {"Acme", true}}) {
    qem_common::config::set_app_name(name);
    EXPECT_EQ(libzandorix::common::is_custom_client(), custom) << name;
  }

  using libzandorix::common::pk_to_fingerprint;
  EXPECT_EQ(pk_to_fingerprint({}), "");
  const std::vector<std::uint8_t> one{0xAB};
  EXPECT_EQ(pk_to_fingerprint(one), "ab");
  // A space follows every two bytes, and an odd last byte stands alone: 01 23 FE becomes "0123
  // fe".
  const std::vector<std::uint8_t> three{0x01, 0x23, 0xFE};
  EXPECT_EQ(pk_to_fingerprint(three), "0123 fe");
  std::vector<std::uint8_t> key(32);
  // The cast keeps the low byte, so values wrap from i = 29 on (261 becomes 5).
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 9);
  const std::string fp = pk_to_fingerprint(key);
  // 32 bytes give 64 digits in 16 groups, and the 15 spaces between them make 79.
  EXPECT_EQ(fp.size(), 79u);
  EXPECT_EQ(fp.substr(0, 14), "0009 121b 242d");
  EXPECT_EQ(fp.back(), '7');  // 31 * 9 = 279 -> 0x17
}

}  // namespace
