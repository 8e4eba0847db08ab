/*
 * Checks how uid text is parsed and how the set of GUI session uids is put together from who, id,
 * launchctl and the owner of the console device. Fakes stand in for the three programs: a test
 * writes their answers to files, sets the console owner, then calls the real function and compares
 * the sorted uids. Those files and the owner are shared state, so they must be in place before the
 * call.
 */
#include <gtest/gtest.h>

#include <optional>

#include "fixture.hpp"
#include "libzandorix/platform/macos/sessions.hpp"

namespace {

using libzandorix::platform::macos::console_owner;
using libzandorix::platform::macos::gui_session_uids;
using libzandorix::platform::macos::parse_uid;
using namespace updater_test;

// The whole text must be digits after at most one plus, so a trailing newline already fails and
// callers have to trim first. 4294967295 is the largest value accepted; one more gives nullopt
// instead of wrapping to 0.
TEST(ParseUidTest, Table) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u},          {"501", 501u},      {"+501", 501u},          {"007", 7u},
      {"4294967295", 4294967295u},            {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"", std::nullopt},      {"+", std::nullopt},
      {"-5", std::nullopt},                   {"++5", std::nullopt},   {"5a", std::nullopt},
      {"abc", std::nullopt},                  {" 5", std::nullopt},    {"5\n", std::nullopt},
      {"\xd9\xa5", std::nullopt} /* ARABIC-INDIC FIVE */};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_uid(text), want) << "'" << text << "'";
}

struct UidCase {
  const char* name;
  // A name listed here without an entry in ids makes the id fake fail, as in the ghost row.
  std::string who;
  std::map<std::string, std::string> ids;  // id -u NAME output
  std::vector<unsigned> gui;               // uids with a GUI domain
  unsigned console;
  std::vector<std::uint32_t> want;
};

class GuiSessionUidsTest : public SessionFakesTest {};

TEST_F(GuiSessionUidsTest, UidSetRules) {
  const std::vector<UidCase> cases = {
      {"nobody logged in, console root: the login window", "", {}, {}, 0, {0}},
      {"console user with a GUI domain", "alice console  Dec 26 10:00\n", {{"alice", "501\n"}},
       {501}, 501, {501}},
      {"several lines of one user count once; root at the console adds 0",
       "alice console\nalice ttys000\nalice ttys001\n", {{"alice", "501\n"}}, {501}, 0, {0, 501}},
      {"a user without a GUI domain is left out", "alice console\nbob ttys000\n",
       {{"alice", "501\n"}, {"bob", "502\n"}}, {501}, 501, {501}},
      {"leading plus parses, negative, letters and empty output skip the line",
       "p ttys0\nn ttys1\nl ttys2\ne ttys3\n",
       {{"p", "+503\n"}, {"n", "-504\n"}, {"l", "abc\n"}, {"e", ""}}, {503, 504}, 0, {0, 503}},
      {"output is trimmed at both ends; a uid past 32 bits skips", "t x\nbig x\n",
       {{"t", "  \t505 \r\n"}, {"big", "4294967296\n"}}, {505, 0}, 0, {0, 505}},
      {"CRLF lines, blank lines and indented names", "\r\n   \n  carol ttys0\r\n",
       {{"carol", "506\n"}}, {506}, 0, {0, 506}},
      {"an unknown user (id fails) skips the line", "ghost console\n", {}, {}, 0, {0}},
      {"console user without a GUI domain is left out; the set is never empty", "", {}, {},
       600, {0}},
      {"console user with a GUI domain but absent from who", "", {}, {600}, 600, {600}},
      {"ascending order", "z x\ny x\n", {{"z", "900\n"}, {"y", "20\n"}}, {900, 20}, 0,
       {0, 20, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp resets only once for the whole table, and users() adds files without removing old
    // ones, so an earlier row's ids and GUI domains would otherwise leak into this one.
    reset_fake_state();
    users(c.who, c.ids, c.gui);
    set_console_owner(c.console);
    EXPECT_EQ(gui_session_uids(), c.want);
  }
}

TEST_F(GuiSessionUidsTest, AsksLaunchctlForTheGuiDomainOfEachUid) {
  users("alice console\nbob ttys0\n", {{"alice", "501\n"}, {"bob", "502\n"}}, {501});
  set_console_owner(0);
  EXPECT_EQ(gui_session_uids(), (std::vector<std::uint32_t>{0, 501}));
  EXPECT_EQ(fake_file("id.calls"), "-u alice\n-u bob\n");
  // The console's uid 0 is in the result although gui/0 was not asked for: root at the console
  // needs no GUI domain.
  EXPECT_EQ(fake_file("launchctl.calls"), "print gui/501\nprint gui/502\n");
}

TEST_F(GuiSessionUidsTest, ProgramsThatCannotStartOnlyLeaveUidsOut) {
  // Two independent sources: 501 comes through who and id, 700 from the console. Losing who or id
  // costs only 501.
  users("alice console\n", {{"alice", "501\n"}}, {501, 700});
  set_console_owner(700);

  make_unstartable("/usr/bin/who");
  EXPECT_EQ(gui_session_uids(), (std::vector<std::uint32_t>{700}));
  install_fake("who.sh", "/usr/bin/who");

  make_unstartable("/usr/bin/id");
  EXPECT_EQ(gui_session_uids(), (std::vector<std::uint32_t>{700}));
  install_fake("id.sh", "/usr/bin/id");

  remove_fake("/bin/launchctl");
  // Without launchctl no domain can be confirmed, so 501 and 700 both drop out and the fallback 0
  // remains.
  EXPECT_EQ(gui_session_uids(), (std::vector<std::uint32_t>{0}));
}

TEST_F(GuiSessionUidsTest, ConsoleOwnerIsTheDeviceOwner) {
  set_console_owner(0);
  EXPECT_EQ(console_owner("-n"), "0");
  EXPECT_EQ(console_owner("-l"), "root");
  set_console_owner(65534);
  EXPECT_EQ(console_owner("-n"), "65534");
  set_console_owner(4242);  // no account of that number: the number stands
  EXPECT_EQ(console_owner("-l"), "4242");
}

}  // namespace
