// The NAT-type test against the fake rendezvous server on ports P and P-1, the
// retry thread's back-off and guard on an injected sleep, and the text forms.

#include "libzandorix/common/nat_test.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>

#include "connect_test_options.hpp"
#include "fake_nat_server.hpp"
#include "libzandorix/common/probes.hpp"
#include "peer_process.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/socket_client/socket_client.hpp"
#include "qem_common/stream/stream.hpp"

// Scripts name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace asio = boost::asio;
namespace common = libzandorix::common;
namespace cfg = qem_common::config;
using probes_test::FakeNatServer;

// Runs a coroutine to its end on the calling thread. io.run returns when no work is left, so the
// future is ready by then; get hands over the value or rethrows what the coroutine threw.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Each delay is twice the last plus one, with a ceiling of 300 s: 127 gives 255, 255 would give
// 511 and becomes 300, and from there it stays.
TEST(NatTexts, RetryDelaysAndNames) {
  std::vector<int> delays;
  std::chrono::seconds d{0};
  for (int i = 0; i < 11; ++i)
    delays.push_back(static_cast<int>((d = common::next_nat_retry_delay(d)).count()));
  EXPECT_EQ(delays, (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
  EXPECT_EQ(common::nat_type_name(0), "UNKNOWN_NAT");
  EXPECT_EQ(common::nat_type_name(1), "ASYMMETRIC");
  EXPECT_EQ(common::nat_type_name(2), "SYMMETRIC");
}

// Beyond the zero runs explained at the cases: letters become lower case, leading zeros go, a
// mapped IPv4 address keeps its dotted form while ::102:304 stays in hex, and the scope after % is
// dropped.
TEST(NatTexts, LocalIpAddrIsRfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"2001:0DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::102:304", "::102:304"},
      {"fe80::1%1", "fe80::1"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(common::ip_text(asio::ip::make_address(in)), out) << in;
}

// The unit is the largest one that the value fills at least once, and trailing zeros of the
// fraction are dropped: 999 ns stays in ns while 1001 ns becomes 1.001µs. Negative times count as
// zero.
TEST(NatTexts, ElapsedTime) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(2), "2s"},
      {milliseconds(1500), "1.5s"},
      {microseconds(12345), "12.345ms"},
      {nanoseconds(1001), "1.001µs"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(-5), "0ns"},
      {nanoseconds(1'000'000'001), "1.000000001s"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(common::elapsed_text(in), out) << in.count();
}

// True when the read ended without a reply. The port is passed by value, as a coroutine may run
// after its caller's arguments are gone.
asio::awaitable<bool> silent_reply(std::uint16_t port) {
  auto stream = co_await qem_common::socket_client::connect_tcp("127.0.0.1:" + std::to_string(port),
                                                                std::nullopt, 2000);
  // A failed connection returns false, so that it cannot pass for the silence the test is looking
  // for.
  if (!stream) co_return false;
  // Nothing sent: the fake waits for a request and the client hears nothing.
  std::optional<std::uint64_t> ms = 200;
  auto reply = co_await common::read_rendezvous_reply(*stream, ms);
  co_return !reply.has_value();
}

// Gives each test a known configuration and a way to point the client at a fake server.
class NatTest : public ::testing::Test {
 protected:
  // A proxy or WebSocket would store SYMMETRIC without connecting, and a stored type would end the
  // retry loop at its first failure, so all of them are cleared. The serial 7 is the one a request
  // is later expected to carry.
  void SetUp() override {
    options_.erase("proxy-url");
    options_.erase("rendezvous-servers");
    cfg::Config2::set_socks(std::nullopt);
    cfg::Config2::set_option("allow-websocket", "");
    cfg::Config2::set_option("rendezvous-servers", "");
    cfg::Config2::set_nat_type(common::UNKNOWN_NAT);
    cfg::Config2::set_serial(7);
  }
  // The hooks hold lambdas that refer to locals of the finished test; left in place, they could be
  // called by a later one.
  void TearDown() override {
    common::test_hooks::set_nat_retry_sleep({});
    common::test_hooks::set_probe_thread_bodies({}, {});
  }
  // Only P is configured. The client finds the second port, P-1, by itself.
  void point_at(const FakeNatServer& fake) {
    options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(fake.port()));
  }
  connect_test::ScopedOptions options_;
};

// Only the second server adds the offset. If the client leaves from port 40000, both report 40000
// with offset 0, which gives ASYMMETRIC; with offset 5 the second reports 40005, and the differing
// ports give SYMMETRIC.
TEST_F(NatTest, SamePortIsAsymmetricOffsetPortIsSymmetric) {
  for (const int offset : {0, 5}) {
    SCOPED_TRACE(offset);
    // The round before stored a type; without the reset the second round would not start from an
    // unknown one.
    cfg::Config2::set_nat_type(common::UNKNOWN_NAT);
    FakeNatServer fake({}, {.port_offset = offset});
    point_at(fake);
    qem_common::log::Capture log;
    // The result has two levels: an error when the attempt itself failed, such as a refused
    // connection, and otherwise a bool that tells whether a type was found.
    auto result = run(common::test_nat_type_once());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result);
    EXPECT_EQ(cfg::Config2::get_nat_type(), offset == 0 ? common::ASYMMETRIC : common::SYMMETRIC);
    const auto first = fake.seen(0), second = fake.seen(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The second connection leaves from the first one's port.
    EXPECT_EQ(first[0].source_port, second[0].source_port);
    EXPECT_EQ(first[0].serial, 7);
    // The local end of a connection to loopback is loopback itself.
    EXPECT_EQ(cfg::Config2::get_option("local-ip-addr"), "127.0.0.1");
    EXPECT_TRUE(log.contains(offset == 0 ? "Tested nat type: ASYMMETRIC in "
                                         : "Tested nat type: SYMMETRIC in "));
    EXPECT_TRUE(log.contains(fmt::format("Got nat response from 127.0.0.1:{}: port={}",
                                         fake.port() - 1, second[0].source_port + offset)));
  }
}

// A reply may be preceded by one key exchange. With two, the leg counts as unanswered: the attempt
// is no error but yields false, and nothing is stored although the first leg was answered.
TEST_F(NatTest, OneKeyExchangeIsSkippedTwoAreNoReply) {
  {
    FakeNatServer fake({.key_exchanges_first = 1}, {.key_exchanges_first = 1});
    point_at(fake);
    auto result = run(common::test_nat_type_once());
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(cfg::Config2::get_nat_type(), common::ASYMMETRIC);
  }
  // The first part stored ASYMMETRIC; only from an unknown type can the last check show that
  // nothing was written.
  cfg::Config2::set_nat_type(common::UNKNOWN_NAT);
  FakeNatServer fake({}, {.key_exchanges_first = 2});
  point_at(fake);
  auto result = run(common::test_nat_type_once());
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(cfg::Config2::get_nat_type(), common::UNKNOWN_NAT);
}

TEST_F(NatTest, NoReplyOnTheFirstLegSkipsTheSecondServer) {
  for (const bool other : {false, true}) {
    // Exactly one of the two faults is set in each round: the first server closes without an
    // answer, or it sends a message that holds no port.
    FakeNatServer fake({.hang_up = !other, .other_message = other}, {});
    point_at(fake);
    auto result = run(common::test_nat_type_once());
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(cfg::Config2::get_nat_type(), common::UNKNOWN_NAT);
    // An answer of another kind still lets the second leg run, its port stays 0.
    EXPECT_EQ(fake.seen(1).size(), other ? 1u : 0u);
  }
}

// The update comes with the first leg's answer in one part and with the second leg's in the other,
// so both legs have to apply it.
TEST_F(NatTest, ConfigUpdateStoresServersAndSerialEmptyListRemovesTheOption) {
  qem_common::rendezvous::ConfigUpdate cu{
      .serial = 41, .rendezvous_servers = {"a.example", "b.example"}, .unknown_fields = {}};
  {
    FakeNatServer fake({.cu = cu}, {});
    point_at(fake);
    ASSERT_TRUE(run(common::test_nat_type_once()));
    EXPECT_EQ(cfg::Config2::get_option("rendezvous-servers"), "a.example,b.example");
    EXPECT_EQ(cfg::Config2::get_serial(), 41);
  }
  cu.serial = 42;
  cu.rendezvous_servers.clear();
  FakeNatServer fake({}, {.cu = cu});
  point_at(fake);
  ASSERT_TRUE(run(common::test_nat_type_once()));
  EXPECT_EQ(fake.seen(0).at(0).serial, 41);  // the request carries the stored serial
  EXPECT_EQ(cfg::Config2::get_option("rendezvous-servers"), "");
  // get_option gives an empty text for a missing option as well, so only the map shows that the
  // key was removed and not stored empty.
  EXPECT_EQ(cfg::Config2::get().options.count("rendezvous-servers"), 0u);
  EXPECT_EQ(cfg::Config2::get_serial(), 42);
}

// The fake answers only after a request, so its script is never reached. It waits 5 s before
// closing while the client waits 200 ms, so it is the client's time-out that ends the read.
TEST_F(NatTest, SilentServerGivesNoReplyWithinTheTimeOut) {
  // read_rendezvous_reply with a short time-out on a connection that stays open.
  FakeNatServer fake({.key_exchanges_first = 1, .hang_up = false}, {});
  EXPECT_TRUE(run(silent_reply(fake.port())));
}

// Nothing listens on the chosen port, so the connection is refused. This is the outer error,
// unlike a server that answers nothing, which gives false.
TEST_F(NatTest, ConnectFailureIsTheError) {
  options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer::free_port()));
  auto result = run(common::test_nat_type_once());
  EXPECT_FALSE(result);
}

// The retry loop: a closed port fails every attempt; the injected sleep records
// the delays and, after ten, stores a type so that the next failure ends the loop.
TEST_F(NatTest, RetryBackOffUntilATypeIsStored) {
  options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer::free_port()));
  std::vector<int> delays;
  common::test_hooks::set_nat_retry_sleep([&](std::chrono::seconds d) {
    delays.push_back(static_cast<int>(d.count()));
    if (delays.size() == 10) cfg::Config2::set_nat_type(common::SYMMETRIC);
  });
  qem_common::log::Capture log;
  common::nat_test_thread_body();
  EXPECT_EQ(delays, (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  // One line for each failed attempt: ten that were followed by a sleep, and the eleventh, which
  // found the stored type and ended the loop.
  EXPECT_EQ(log.count("test nat: "), 11u);
  EXPECT_FALSE(common::test_hooks::nat_test_running());
}

// A stored type does not prevent the first attempt. It is looked at after the failure, where it
// ends the loop without a sleep and is left as it was.
TEST_F(NatTest, StoredTypeEndsTheThreadAfterOneFailure) {
  options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer::free_port()));
  cfg::Config2::set_nat_type(common::ASYMMETRIC);
  int sleeps = 0;
  common::test_hooks::set_nat_retry_sleep([&](std::chrono::seconds) { ++sleeps; });
  qem_common::log::Capture log;
  common::nat_test_thread_body();
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(log.count("test nat: "), 1u);
  EXPECT_EQ(cfg::Config2::get_nat_type(), common::ASYMMETRIC);
}

// An attempt without a type but also without an error is retried like a failed one.
TEST_F(NatTest, AnswerOnTheFirstLegOnlyStoresNothingAndRetriesAfterOneSecond) {
  FakeNatServer fake({}, {.hang_up = true});
  point_at(fake);
  std::vector<int> delays;
  common::test_hooks::set_nat_retry_sleep([&](std::chrono::seconds d) {
    delays.push_back(static_cast<int>(d.count()));
    if (delays.size() == 2) cfg::Config2::set_nat_type(common::SYMMETRIC);
  });
  common::nat_test_thread_body();
  // Attempts and sleeps alternate: the second sleep stores a type, and the third attempt, again
  // without a result, ends the loop. Each attempt used both ports, hence three connections on
  // each.
  EXPECT_EQ(delays, (std::vector<int>{1, 3}));
  EXPECT_EQ(fake.seen(0).size(), 3u);
  EXPECT_EQ(fake.seen(1).size(), 3u);
}

TEST_F(NatTest, ProxyOrWebSocketStoresSymmetricWithoutConnecting) {
  FakeNatServer fake({}, {});
  point_at(fake);
  for (const bool proxy : {true, false}) {
    // Starts from the other type, so that SYMMETRIC can only come from this run.
    cfg::Config2::set_nat_type(common::ASYMMETRIC);
    if (proxy) {
      cfg::Config2::set_socks(cfg::Socks5Server("127.0.0.1:1", "", ""));
    } else {
      // The proxy is removed first, so that WebSocket alone has to bring about the result.
      cfg::Config2::set_socks(std::nullopt);
      cfg::Config2::set_option("allow-websocket", "Y");
    }
    common::nat_test_thread_body();
    EXPECT_EQ(cfg::Config2::get_nat_type(), common::SYMMETRIC);
  }
  EXPECT_TRUE(fake.seen(0).empty());
}

// A proxy switched on while the thread sleeps between attempts ends the loop with
// SYMMETRIC; no attempt goes through the proxy.
TEST_F(NatTest, ProxySwitchedOnDuringTheSleepStopsTheLoop) {
  options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer::free_port()));
  int sleeps = 0;
  common::test_hooks::set_nat_retry_sleep([&](std::chrono::seconds) {
    ++sleeps;
    // Set during the sleep, so the loop has to look at the proxy setting again before its next
    // attempt. A check made only at the start would lead to a second attempt and a second log
    // line.
    cfg::Config2::set_socks(cfg::Socks5Server("127.0.0.1:1", "", ""));
  });
  qem_common::log::Capture log;
  common::nat_test_thread_body();
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(log.count("test nat: "), 1u);
  EXPECT_EQ(cfg::Config2::get_nat_type(), common::SYMMETRIC);
}

// While one thread is in its retry loop, a second NAT-test thread ends at once.
TEST_F(NatTest, GuardLetsOneThreadTest) {
  options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer::free_port()));
  std::mutex m;
  std::condition_variable cv;
  bool sleeping = false, release = false;
  // Holds the first thread inside its first sleep until the test releases it. The wait gives up
  // the mutex meanwhile, and the type stored afterwards lets the thread's next failure end its
  // loop.
  common::test_hooks::set_nat_retry_sleep([&](std::chrono::seconds) {
    std::unique_lock lock(m);
    sleeping = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    cfg::Config2::set_nat_type(common::SYMMETRIC);
  });
  std::thread first([] { common::nat_test_thread_body(); });
  {
    std::unique_lock lock(m);
    // Without this wait the second call could come before the first thread has taken the guard,
    // and would run the test itself.
    cv.wait(lock, [&] { return sleeping; });
  }
  EXPECT_TRUE(common::test_hooks::nat_test_running());
  // Opened while the first thread is parked, so a line about a test could come only from the
  // second call.
  qem_common::log::Capture log;
  common::nat_test_thread_body();  // returns at once: no attempt, no log line
  EXPECT_EQ(log.count("Testing nat ..."), 0u);
  {
    // Changed under the mutex, so the waiting thread cannot miss it between testing the flag and
    // going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_FALSE(common::test_hooks::nat_test_running());
}

// The argument is the earlier state, true for direct, which is compared with the state the options
// give now. The thread bodies are replaced by recorders, so no probe runs.
TEST_F(NatTest, TriggerStartsBothThreadsOnlyOnAChange) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started;
  auto body = [&](std::string name) {
    // The name is copied because the returned function outlives the call that made it; the rest
    // refers to locals of the test.
    return [&, name] {
      std::lock_guard lock(m);
      started.push_back(name);
      cv.notify_all();
    };
  };
  common::test_hooks::set_probe_thread_bodies(body("ipv6"), body("nat"));
  common::test_nat_type_if_direct_changed(true);     // direct now too: nothing
  cfg::Config2::set_option("allow-websocket", "y");  // only "Y" counts
  common::test_nat_type_if_direct_changed(true);
  cfg::Config2::set_option("allow-websocket", "Y");
  common::test_nat_type_if_direct_changed(true);
  std::unique_lock lock(m);
  // Had one of the two earlier calls started threads, their entries would push the list past two
  // or spoil the comparison below.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() == 2; }));
  // The two threads may record themselves in either order.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"ipv6", "nat"}));
}

}  // namespace
