/*
 * Times a connection to each rendezvous server and records the results in Config.
 * test_rendezvous_servers starts the measurements side by side on one executor, waits until all
 * have ended and then calls reset_server_latencies. test_rendezvous_server_thread_body runs such a
 * round on its own io_context and returns when the round is over.
 */
#include "libzandorix/common/rendezvous_latency.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>

#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/socket_client/socket_client.hpp"

namespace libzandorix::common {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "libzandorix::common";

// Compiled on first use and kept for the life of the process. It matches an IPv6 address either
// bare or in brackets with a port.
const RE2& ipv6_pattern() {
  static const auto* re = new RE2(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return *re;
}

}  // namespace

std::string host_with_default_port(std::string_view address, std::int32_t port) {
  // The IPv6 test must come first, since a bare address contains colons and would pass for
  // host:port below. With port 5000, "2001:db8::1" becomes "[2001:db8::1]:5000" and "example.com"
  // becomes "example.com:5000", while "example.com:80" stays as it is.
  if (RE2::FullMatch(address, ipv6_pattern())) {
    if (address.starts_with('[')) return std::string(address);
    return fmt::format("[{}]:{}", address, port);
  }
  if (address.find(':') != std::string_view::npos) return std::string(address);
  return fmt::format("{}:{}", address, port);
}

asio::awaitable<void> measure_server_latency(std::string server) {
  const auto start = std::chrono::steady_clock::now();
  const std::string target = host_with_default_port(server, kRendezvousPort);
  // Recorded as it stands when the connection fails. Successful times are in microseconds and held
  // at 0 or above, so the two cannot be confused.
  std::int64_t latency = -1;
  {
    auto stream = co_await qem_common::socket_client::connect(target, kLatencyConnectTimeoutMs);
    if (stream) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      latency = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }
  }  // the stream, if any, is closed here, before the store is touched
  qem_common::config::Config::record_server_latency(std::move(server), latency);
}

asio::awaitable<void> test_rendezvous_servers() {
  auto servers = qem_common::config::Config::get_rendezvous_servers();
  // With fewer than two servers there is nothing to compare; this also leaves the recorded
  // latencies untouched.
  if (servers.size() < 2) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct Round {
    explicit Round(asio::any_io_executor e) : done(e) {
      done.expires_at(asio::steady_timer::time_point::max());
    }
    std::size_t remaining = 0;
    asio::steady_timer done;
  };
  auto round = std::make_shared<Round>(ex);
  // Set to the full count before the first measurement starts, so 0 can only mean that all have
  // ended.
  round->remaining = servers.size();
  for (auto& server : servers) {
    // A measurement that ends abnormally still counts as finished.
    asio::co_spawn(ex, measure_server_latency(std::move(server)),
                   [round](std::exception_ptr) {
                     if (--round->remaining == 0) round->done.cancel();
                   });
  }
  // The last measurement to end cancels the timer, which never expires by itself. Checking the
  // count again makes any other wake-up harmless.
  while (round->remaining > 0) {
    boost::system::error_code ec;
    co_await round->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Must follow the wait: until then measurements are still recording their results.
  qem_common::config::Config::reset_server_latencies();
}

void test_rendezvous_server_thread_body() {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    ZLOG_ERROR(kLogTarget, "Failed building the Runtime: {}", e.what());
    std::fputs("Failed building the Runtime\n", stderr);
    return;
  }
  asio::co_spawn(*io, test_rendezvous_servers(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ZLOG_ERROR(kLogTarget, "latency round ended abnormally: {}", ex.what());
    }
  });
  // Blocks the calling thread until the round has finished, as run() returns only when no work is
  // left.
  io->run();
}

}  // namespace libzandorix::common
