// The rendezvous latency round against loopback listeners: an accepting one, a
// closed port, and listeners whose full backlog stalls the connect for a while.

#include "libzandorix/common/rendezvous_latency.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "connect_test_options.hpp"
#include "peer_process.hpp"
#include "qem_common/config/config.hpp"

namespace {

namespace common = libzandorix::common;
namespace cfg = qem_common::config;

TEST(HostWithDefaultPort, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"example", "example:21116"},
      {"example:21117", "example:21117"},
      {"fe80:0:0:0:1:2:3:4", "[fe80:0:0:0:1:2:3:4]:21116"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"[fe80::1]:21117", "[fe80::1]:21117"},
      {"[fe80::1]", "[fe80::1]"},
      {"", ":21116"},
      {"10.0.0.7", "10.0.0.7:21116"},
      {"10.0.0.7:9", "10.0.0.7:9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::host_with_default_port(in, 21116), out) << in;
}

// Accepts and counts connections on 127.0.0.1 until destroyed.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, backlog);
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  void accept_in_background() {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        ::close(c);
      }
    });
  }
  // Fills the accept queue of a backlog-0 listener so that further connects stall.
  void fill_queue() {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    held_.push_back(c);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<int> held_;
};

class LatencyRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::Config2::set_serial(4);  // the server-list option counts from serial 4 on
    options_.erase("custom-rendezvous-server");
    options_.erase("proxy-url");
    options_.set("allow-websocket", "N");
  }
  void servers(const std::vector<std::string>& list) {
    std::string joined;
    for (const auto& s : list) joined += (joined.empty() ? "" : ",") + s;
    options_.set("rendezvous-servers", joined);
    ASSERT_EQ(cfg::Config::get_rendezvous_servers(), list);
  }
  static void run(boost::asio::awaitable<void> op) {
    boost::asio::io_context io(1);
    auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    fut.get();
  }
  static std::string preferred() { return cfg::CONFIG2().read()->rendezvous_server; }
  connect_test::ScopedOptions options_;
};

TEST_F(LatencyRoundTest, EachMeasurementIsRecordedUnderTheConfiguredText) {
  Listener open;
  open.accept_in_background();
  const auto closed_port = peer::free_port();
  cfg::Config::reset_server_latencies();
  run(common::measure_server_latency(open.address()));
  run(common::measure_server_latency(fmt::format("127.0.0.1:{}", closed_port)));
  const auto table = cfg::SERVER_LATENCIES_snapshot();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_GE(table.at(open.address()), 0);
  EXPECT_EQ(table.at(fmt::format("127.0.0.1:{}", closed_port)), -1);
  for (int i = 0; i < 100 && open.accepted() < 1; ++i) usleep(10'000);
  EXPECT_EQ(open.accepted(), 1);  // exactly one connection, closed at once
  EXPECT_EQ(preferred(), open.address());
  cfg::Config::reset_server_latencies();
}

TEST_F(LatencyRoundTest, RoundPrefersTheReachableServerAndEmptiesTheTable) {
  Listener open;
  open.accept_in_background();
  const std::string closed = fmt::format("127.0.0.1:{}", peer::free_port());
  servers({closed, open.address()});
  const auto start = std::chrono::steady_clock::now();
  common::test_rendezvous_server_thread_body();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not 18 s
  EXPECT_EQ(preferred(), open.address());
  EXPECT_TRUE(cfg::SERVER_LATENCIES_snapshot().empty());
  // The listener's thread counts the connection once it has taken it from the queue.
  for (int i = 0; i < 100 && open.accepted() < 1; ++i) usleep(10'000);
  EXPECT_EQ(open.accepted(), 1);
}

TEST_F(LatencyRoundTest, OneServerMeansNoConnection) {
  Listener open;
  open.accept_in_background();
  servers({open.address()});
  const std::string before = preferred();
  common::test_rendezvous_server_thread_body();
  usleep(50'000);
  EXPECT_EQ(open.accepted(), 0);
  EXPECT_EQ(preferred(), before);
}

TEST_F(LatencyRoundTest, ServersAreMeasuredAtTheSameTime) {
  // Two listeners whose queues are full: each connect waits for the SYN to be sent
  // again (about a second) after the queue is drained. Measured one after the other
  // the round would take about twice that.
  Listener a(0), b(0);
  a.fill_queue();
  b.fill_queue();
  servers({a.address(), b.address()});
  std::thread drain([&] {
    usleep(300'000);
    a.accept_in_background();
    b.accept_in_background();
  });
  const auto start = std::chrono::steady_clock::now();
  common::test_rendezvous_server_thread_body();
  const auto took = std::chrono::steady_clock::now() - start;
  drain.join();
  EXPECT_GE(took, std::chrono::milliseconds(800));  // the stall happened
  EXPECT_LT(took, std::chrono::milliseconds(1800)) << "measured one after the other";
}

}  // namespace
