// The public-IPv6 probe: the STUN race over [::1] (a closed port, a silent
// listener, an IPv4-only name and coturn), its deadline, and the rate limit on a
// virtual clock.

#include "libzandorix/common/public_ipv6.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peer_process.hpp"
#include "qem_common/log.hpp"
#include "stun_peers.hpp"

namespace {

namespace asio = boost::asio;
namespace common = libzandorix::common;
namespace hooks = libzandorix::common::test_hooks;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Runs one awaitable to its end on a context of its own. io.run() returns when no work is left on
// that context, so the future is ready by the time get() is called, and get() rethrows whatever
// the coroutine threw. The context is gone after the call, so an operation must not leave tasks
// behind that still need it.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// The probe's setup and its cache outlive a single test, so the cache is emptied on both sides and
// the setup is taken back at the end. A test calls use() before it starts a probe.
class Ipv6ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { hooks::reset_public_ipv6_cache(); }
  void TearDown() override {
    hooks::set_ipv6_probe_setup(std::nullopt);
    hooks::reset_public_ipv6_cache();
  }
  // Replaces the probe's setup as a whole: what a caller leaves out returns to the default given
  // here, not to the value of an earlier call. The clock is passed in only by the rate-limit test.
  static void use(std::vector<std::string> servers,
                  std::chrono::milliseconds deadline = common::kStunRaceDeadline,
                  std::function<Clock::time_point()> now = {}) {
    hooks::set_ipv6_probe_setup(hooks::Ipv6ProbeSetup{.stun_servers = std::move(servers),
                                                      .resolver = "::1",
                                                      .race_deadline = deadline,
                                                      .now = std::move(now)});
  }
};

// The expected range is 2000::/3, so the table sits on its edges: 2000:: and 3fff::1 are inside,
// 1fff::1 and 4000::1 just outside. A plain IPv4 address and an IPv4-mapped one must give false as
// well, not an error.
TEST(GlobalUnicast, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"2001:db8::1", true},     {"3fff::1", true},  {"2000::", true},   {"4000::1", false},
      {"1fff::1", false},        {"fd00::1", false}, {"fe80::1", false}, {"::1", false},
      {"::ffff:8.8.8.8", false}, {"8.8.8.8", false}};
  for (const auto& [a, global] : cases) {
    EXPECT_EQ(common::is_global_unicast_v6(asio::ip::make_address(a)), global) << a;
  }
}

TEST_F(Ipv6ProbeTest, FirstAnswerWinsWithinTheRace) {
  auto coturn = probes_test::start_coturn();
  ASSERT_EQ(coturn.error, "");
  asio::io_context hold(1);
  // Bound but never read: the kernel queues what arrives here, so the sender gets neither an
  // answer nor a port-unreachable error. The closed port below covers the case where the error can
  // come back.
  udp::socket silent(hold, udp::endpoint(asio::ip::make_address("::1"), 0));
  const auto closed = peer::free_port();
  use({"stun:[::1]:" + std::to_string(closed),
       "stun:[::1]:" + std::to_string(silent.local_endpoint().port()),
       "turn:[::1]:1",  // not a stun: URL, skipped
       "stun:127.0.0.1:" + std::to_string(coturn.port),
       "stun:[::1]:" + std::to_string(coturn.port)});
  qem_common::log::Capture log;
  const auto start = Clock::now();
  run(common::run_ipv6_probe());
  EXPECT_LT(Clock::now() - start, common::kStunRaceDeadline);
  const auto cached = hooks::cached_public_ipv6();
  ASSERT_TRUE(cached);
  // coturn reports the source address it saw, which over loopback is ::1 itself. The source port
  // is not known in advance, so the log text below is matched only up to the colon before it.
  EXPECT_EQ(cached->address(), asio::ip::make_address("::1"));
  EXPECT_TRUE(log.contains("Found public IPv6 address via STUN server [::1]:" +
                           std::to_string(coturn.port) + ": [::1]:"));
  EXPECT_FALSE(log.contains("Found public IPv6 address locally"));  // ::1 is not global
}

TEST_F(Ipv6ProbeTest, AllFailedLogsTheLastErrorAndDeadlineLogsAWarning) {
  {
    // The literal has no IPv6 address, so this entry fails at the address look-up and nothing has
    // to listen on the port. The block ends the first log capture before the second scenario opens
    // its own.
    use({"stun:127.0.0.1:3478"});
    qem_common::log::Capture log;
    run(common::run_ipv6_probe());
    EXPECT_TRUE(
        log.contains("Failed to get public IPv6 address: Failed to resolve STUN ipv6 server "
                     "address: 127.0.0.1:3478"));
    EXPECT_FALSE(hooks::cached_public_ipv6());
  }
  hooks::reset_public_ipv6_cache();
  asio::io_context hold(1);
  udp::socket silent(hold, udp::endpoint(asio::ip::make_address("::1"), 0));
  use({"stun:[::1]:" + std::to_string(silent.local_endpoint().port())},
      std::chrono::milliseconds(300));
  qem_common::log::Capture log;
  const auto start = Clock::now();
  run(common::run_ipv6_probe());
  // The bound is ten times the 300 ms deadline, to leave room for a loaded machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));  // the query was cancelled
  EXPECT_TRUE(log.contains("No STUN server answered for IPv6 within 300ms"));
  EXPECT_FALSE(hooks::cached_public_ipv6());
}

// A responder on [::1] that answers every request once, after `delay`, with a
// success response whose transaction id is flipped when `foreign` and whose mapped
// address is [::1]:1.
class Responder {
 public:
  // The socket is bound before the thread starts, so url() is valid at once and a request that
  // comes early waits in the socket's queue. The thread starts in the constructor body, when the
  // members it uses already exist.
  Responder(std::chrono::milliseconds delay, bool foreign)
      : socket_(io_, udp::endpoint(asio::ip::make_address("::1"), 0)) {
    thread_ = std::thread([this, delay, foreign] {
      std::uint8_t buf[2048];
      udp::endpoint client;
      boost::system::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buf), client, 0, ec);
      // A STUN header has 20 bytes, with the transaction id in bytes 8 to 19; a shorter datagram
      // has no whole id to copy.
      if (ec || n < 20) return;
      {
        // The peer's own slowness, cut short when the test ends.
        std::unique_lock lock(mutex_);
        // The wait returns true only when the test is ending, and then no answer is sent. The
        // predicate is tested before sleeping, so a stop set earlier is not lost, and a zero delay
        // goes straight on to the answer.
        if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
      }
      std::vector<std::uint8_t> m = {0x01, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42};
      m.insert(m.end(), buf + 8, buf + 20);
      // Flipped before the mask is built from the same bytes, so the address is still masked with
      // the id the message carries. The message stays consistent in itself, and the unexpected id
      // is the only reason to refuse it.
      if (foreign) m[8] ^= 0xFF;
      // The mask is the 4 cookie bytes followed by the 12 id bytes, 16 in all for an IPv6 address.
      // The port uses the first two only: 1 xor 0x2112 gives the 0x2113 that ends the attribute
      // head.
      std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xa4, 0x42};
      std::copy(m.begin() + 8, m.begin() + 20, mask.begin() + 4);
      const std::uint8_t head[] = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x21, 0x13};
      m.insert(m.end(), std::begin(head), std::end(head));
      auto addr = asio::ip::make_address_v6("::1").to_bytes();
      for (std::size_t i = 0; i < 16; ++i) m.push_back(addr[i] ^ mask[i]);
      socket_.send_to(asio::buffer(m), client, 0, ec);
    });
  }
  // The flag is set under the mutex so that a thread about to wait cannot miss it. Shutting the
  // socket down ends a blocked receive, and the error code overloads keep a refused shutdown from
  // throwing here. The join comes last, while the members the thread uses still exist.
  ~Responder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    boost::system::error_code ec;
    socket_.shutdown(udp::socket::shutdown_both, ec);
    socket_.close(ec);
    thread_.join();
  }
  std::string url() const {
    return "stun:[::1]:" + std::to_string(socket_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

TEST_F(Ipv6ProbeTest, FirstAnswerWinsOverAnEarlierEntry) {
  auto coturn = probes_test::start_coturn();
  ASSERT_EQ(coturn.error, "");
  // Slower than coturn even when coturn's first answer needs its resend at 1 s.
  Responder slow(std::chrono::milliseconds(2500), false);
  use({slow.url(), "stun:[::1]:" + std::to_string(coturn.port)});
  qem_common::log::Capture log;
  run(common::run_ipv6_probe());
  const auto cached = hooks::cached_public_ipv6();
  ASSERT_TRUE(cached);
  // Port 1 is what the slow responder would report, so another port means its answer was not the
  // one cached.
  EXPECT_NE(cached->port(), 1);
  EXPECT_TRUE(log.contains("via STUN server [::1]:" + std::to_string(coturn.port) + ": "));
}

TEST_F(Ipv6ProbeTest, ForeignAnswerIsNeverCached) {
  Responder foreign(std::chrono::milliseconds(0), true);
  // The wrong answer arrives at once, yet the expected log line is the 400 ms deadline: a foreign
  // id counts neither as an answer nor as a failure that ends the query early.
  use({foreign.url()}, std::chrono::milliseconds(400));
  qem_common::log::Capture log;
  run(common::run_ipv6_probe());
  EXPECT_FALSE(hooks::cached_public_ipv6());
  EXPECT_TRUE(log.contains("No STUN server answered for IPv6 within 400ms"));
}

// Whether a probe passed the rate limit; its race is awaited before the runtime goes.
asio::awaitable<bool> probe_ran() {
  auto task = co_await common::detect_public_ipv6();
  if (!task) co_return false;
  co_await task->wait();
  co_return true;
}

// The limit is 60 s with the edge included: 59999 ms is refused and 60 s passes. The refused calls
// must not restart the interval, or the call at 60 s, 1 ms after the last refusal, would be
// refused too. The lambda shares ownership of the time point because the installed setup keeps it
// until TearDown. With no servers listed, no STUN peer is needed.
TEST_F(Ipv6ProbeTest, RateLimitOnAVirtualClock) {
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  const auto t0 = *now;
  use({}, common::kStunRaceDeadline, [now] { return *now; });
  EXPECT_TRUE(run(probe_ran()));
  *now = t0 + std::chrono::seconds(30);
  EXPECT_FALSE(run(probe_ran()));
  *now = t0 + std::chrono::milliseconds(59999);
  EXPECT_FALSE(run(probe_ran()));
  *now = t0 + std::chrono::seconds(60);
  EXPECT_TRUE(run(probe_ran()));
  *now = t0;  // the clock went back: no probe
  EXPECT_FALSE(run(probe_ran()));
}

}  // namespace
