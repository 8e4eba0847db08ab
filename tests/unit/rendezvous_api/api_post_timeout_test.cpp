// The API POST against an API server that reads the request and never answers:
// the asynchronous client's bound ends the HTTP attempt, and the relay through
// the rendezvous server follows.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connect_test_options.hpp"
#include "libzandorix/common/api_server.hpp"
#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/log.hpp"
#include "raw_http_peer.hpp"

namespace {

namespace hc = libzandorix::qems_http::http_client;
namespace asio = boost::asio;

asio::awaitable<void> accept_one(asio::ip::tcp::acceptor& acceptor, int& accepted) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  ++accepted;
}

TEST(ApiPostTimeout, SilentApiServerTimesOutAndTheRelayFallbackStarts) {
  connect_test::ScopedOptions options;
  // The same API server as the relay tests', whichever takes the option snapshot first.
  options.set("api-server", "https://127.0.0.1:8443");
  options.set("allow-websocket", "N");
  options.erase("proxy-url");
  asio::io_context io;
  // The rendezvous server: counts the relay's connection and closes it.
  asio::ip::tcp::acceptor rendezvous(io, {asio::ip::make_address("127.0.0.1"), 0});
  options.set("custom-rendezvous-server",
              fmt::format("127.0.0.1:{}", rendezvous.local_endpoint().port()));
  int relay_connections = 0;
  asio::co_spawn(io, accept_one(rendezvous, relay_connections), asio::detached);

  http_test::RawHttpPeer api(http_test::RawHttpPeer::After::SilentAfterRequest);
  hc::testing::ScopedAsyncLimits limits(
      {.total_ms = 300, .low_speed_bytes = 0, .low_speed_seconds = 0});
  qem_common::log::Capture capture;
  std::optional<qem_common::Result<std::string>> result;
  asio::co_spawn(io, libzandorix::common::post_request_with_fallback(api.url("/api/x"), "{}", ""),
                 [&](std::exception_ptr e, qem_common::Result<std::string> r) {
                   if (!e) result = std::move(r);
                 });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!result && std::chrono::steady_clock::now() < until)
    io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(result.has_value()) << "the POST did not end";
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().message.starts_with("CURLE_OPERATION_TIMEDOUT(28): "))
      << result->error().message;
  EXPECT_EQ(relay_connections, 1);
  // Sent once: a timed-out request the server has read is not retried over HTTP.
  EXPECT_EQ(api.whole_requests(), 1);
  std::vector<std::string> warnings;
  for (const auto& rec : capture.records())
    if (rec.level == qem_common::log::Level::Warn) warnings.push_back(rec.message);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with(fmt::format(
      "HTTP POST to http://127.0.0.1:{} failed or 5xx (result: Err(\"CURLE_OPERATION_TIMEDOUT(28): ",
      api.port())))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(", trying TCP proxy fallback")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("TCP proxy fallback also failed: ")) << warnings[1];
}

}  // namespace
