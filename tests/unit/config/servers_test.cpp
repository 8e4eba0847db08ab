// The rendezvous server choice, the candidate list, the latency table and the NAT
// type and serial fields.

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "zandorix/build_settings.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;
using qem_common::log::Capture;

// Sets up a stored record and process-wide settings, then checks which rendezvous server is used
// and which candidates are listed. Measured latencies feed the same choice: the fastest positive
// one becomes the stored server, with file identities showing when a write did or did not happen.
// The fixture's start helper prepares most tests, while those about the build's forced server
// reset the whole config state instead. The last test covers the small numeric fields, which store
// on change.
const std::string kBuiltin = zandorix::build::kDefaultRendezvousServer;

class ServersTest : public ConfigFixture {
 protected:
  // Stores the record first and then loads it into memory, so a test begins with file and memory
  // in agreement. The override settings and both global server texts are set on every call, so no
  // case inherits them from the one before.
  void start(const std::string& chosen, std::int32_t serial, const OptionMap& options,
             const std::string& fixed = "", const std::string& fallback = "") {
    Config2 r;
    r.rendezvous_server = chosen;
    r.serial = serial;
    r.options = options;
    ASSERT_TRUE(Config2::store(r));
    Config2::init_global();
    OVERRIDE_SETTINGS().replace({});
    FIXED_RENDEZVOUS_SERVER().text = fixed;
    FALLBACK_RENDEZVOUS_SERVER().text = fallback;
  }
};

TEST_F(ServersTest, Choice_FollowsTheSourceOrderAndAddsTheDefaultPort) {
  // The field server is the single address to connect to, with its port, whereas list holds the
  // candidates just as they were written, without an added port.
  struct Case {
    const char* name;
    std::string fixed, custom, fallback, chosen;
    std::int32_t serial;
    std::string servers_option;
    std::string server;
    std::vector<std::string> list;
  };
  // Sources are tried in the order fixed, custom option, fallback, chosen by latency, then the
  // first of the list. Port 21116 is added to a bare name, but not where a port is given or the
  // text is an IPv6 literal. The server chosen by latency does not enter the list, and the servers
  // option counts from serial 4 on, split at commas without trimming blanks.
  const Case cases[] = {
      {"fixed first",
       "f.example",
       "c.example",
       "b.example",
       "r.example",
       9,
       "",
       "f.example:21116",
       {"f.example"}},
      {"custom option",
       "",
       "c.example:443",
       "b.example",
       "r.example",
       9,
       "",
       "c.example:443",
       {"c.example:443"}},
      {"fallback", "", "", "b.example", "r.example", 9, "", "b.example:21116", {"b.example"}},
      {"chosen by latency, not in the list",
       "",
       "",
       "",
       "r.example:1",
       9,
       "",
       "r.example:1",
       {kBuiltin}},
      {"ipv6 literal unchanged", "", "::1", "", "", 0, "", "::1", {"::1"}},
      {"bracketed ipv6 unchanged", "", "[fe80::1]", "", "", 0, "", "[fe80::1]", {"[fe80::1]"}},
      {"blanks are not empty", "", " ", "", "", 0, "", " :21116", {" "}},
      {"built-in server", "", "", "", "", 0, "", kBuiltin + ":21116", {kBuiltin}},
      {"serial 3 ignores the servers option",
       "",
       "",
       "",
       "",
       3,
       "a.example,b.example",
       kBuiltin + ":21116",
       {kBuiltin}},
      {"serial 4 uses the pieces with a dot",
       "",
       "",
       "",
       "",
       4,
       "a.example, b.example,,nodot,c.",
       "a.example:21116",
       {"a.example", " b.example", "c."}},
      {"no piece with a dot", "", "", "", "", 4, ",,", kBuiltin + ":21116", {kBuiltin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionMap options;
    // An empty field in the table means that the option is absent from the map, not present with
    // an empty value.
    if (!c.custom.empty()) options["custom-rendezvous-server"] = c.custom;
    if (!c.servers_option.empty()) options["rendezvous-servers"] = c.servers_option;
    start(c.chosen, c.serial, options, c.fixed, c.fallback);
    EXPECT_EQ(Config::get_rendezvous_server(), c.server);
    EXPECT_EQ(Config::get_rendezvous_servers(), c.list);
  }
}

TEST_F(ServersTest, BuiltInOverride_IsTheServerOfAFreshProcess) {
  // Brings back the state of a new process, in which the build's forced server wins; start would
  // have cleared the settings.
  test_hooks::reset_config_state();
  const std::string forced = zandorix::build::kOverrideRendezvousServer;
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{forced});
  EXPECT_EQ(Config::get_rendezvous_server(), forced + ":21116");
}

TEST_F(ServersTest, Latencies_MoveTheChosenServerToTheFastestPositiveOne) {
  start("", 0, {});
  Capture capture;
  // Failed and zero results never win; nothing is stored.
  auto identity = file_identity("2");
  EXPECT_TRUE(Config::record_server_latency("a.example", -1));
  // The maximum is taken over real entries, so a lone failure gives -1; the value 0 for an empty
  // table appears after the reset at the end.
  EXPECT_EQ(Config::max_server_latency(), -1);
  EXPECT_TRUE(Config::record_server_latency("b.example", 0));
  EXPECT_EQ(Config::max_server_latency(), 0);
  // An unchanged file identity shows that no write took place, which comparing the content alone
  // could not.
  EXPECT_EQ(file_identity("2"), identity);

  EXPECT_TRUE(Config::record_server_latency("c.example", 500));
  EXPECT_EQ(Config2::get().rendezvous_server, "c.example");
  EXPECT_EQ(Config2::load().rendezvous_server, "c.example");
  EXPECT_TRUE(capture.contains("Update rendezvous_server in config to c.example"));
  EXPECT_TRUE(capture.contains("{\"a.example\": -1, \"b.example\": 0, \"c.example\": 500}"));

  // A slower server changes nothing; the same server again stores and logs nothing.
  capture.clear();
  identity = file_identity("2");
  EXPECT_TRUE(Config::record_server_latency("d.example", 900));
  // c.example is now the fastest at 400, but it is already the chosen server, so there is nothing
  // to store or log.
  EXPECT_TRUE(Config::record_server_latency("c.example", 400));
  EXPECT_EQ(file_identity("2"), identity);
  EXPECT_FALSE(capture.contains("Update rendezvous_server"));

  // A later, smaller latency of another server moves the choice within the run.
  EXPECT_TRUE(Config::record_server_latency(" e.example", 100));
  EXPECT_EQ(Config2::get().rendezvous_server, " e.example");
  // The largest entry is still d.example at 900, since the choice of a faster server does not
  // remove slower ones.
  EXPECT_EQ(Config::max_server_latency(), 900);
  EXPECT_EQ(SERVER_LATENCIES_snapshot().count(" e.example"), 1u);

  Config::reset_server_latencies();
  EXPECT_EQ(Config::max_server_latency(), 0);
  EXPECT_TRUE(SERVER_LATENCIES_snapshot().empty());
}

TEST_F(ServersTest, Latencies_NeverLogTheBuiltInServerInFull) {
  test_hooks::reset_config_state();  // the build's forced server is the candidate
  const std::string forced = zandorix::build::kOverrideRendezvousServer;
  Capture capture;
  EXPECT_TRUE(Config::record_server_latency(forced, 250));
  EXPECT_EQ(Config2::get().rendezvous_server, forced);
  // The first three characters stay visible, so a server named "abc.example" would appear as
  // "abc***".
  const std::string masked = forced.substr(0, 3) + "***";
  EXPECT_TRUE(capture.contains("Update rendezvous_server in config to " + masked));
  EXPECT_TRUE(capture.contains("{\"" + masked + "\": 250}"));
  // Searches every captured record, so a full name in some other message would fail the test too.
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(forced), std::string::npos);
}

TEST_F(ServersTest, NatTypeAndSerial_StoreOnChangeAndSerialReadsAtLeastThree) {
  start("", 0, {});
  // Each pair is the value stored and the value read. The minimum of 3 applies on reading, so -5
  // reads as 3 while the file keeps -5.
  const std::pair<std::int32_t, std::int32_t> serials[] = {{0, 3}, {-5, 3}, {3, 3}, {4, 4}, {7, 7}};
  for (const auto& [stored, read] : serials) {
    EXPECT_TRUE(Config2::set_serial(stored));
    EXPECT_EQ(Config2::get_serial(), read) << stored;
    EXPECT_EQ(Config2::load().serial, stored);
  }
  EXPECT_TRUE(Config2::set_nat_type(2));
  EXPECT_EQ(Config2::get_nat_type(), 2);
  const auto identity = file_identity("2");
  EXPECT_TRUE(Config2::set_nat_type(2));
  // The loop above ended with serial 7, so this repeats the current value and, like the repeated
  // NAT type, must succeed without writing the file.
  EXPECT_TRUE(Config2::set_serial(7));
  EXPECT_EQ(file_identity("2"), identity);
  EXPECT_TRUE(Config2::set_nat_type(99));  // no range check
  EXPECT_EQ(Config2::load().nat_type, 99);
}

}  // namespace
