// The bounds of the asynchronous HTTP client against a server that reads the
// request and never answers.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/log.hpp"
#include "raw_http_peer.hpp"

namespace {

namespace hc = libzandorix::qems_http::http_client;
namespace asio = boost::asio;
using qem_common::tls::TlsType;

// Runs `op` on a fresh runtime for at most `bound`; nullopt when it had not ended
// by then (a client without bounds would wait for ever).
template <class T>
std::optional<T> run_bounded(asio::awaitable<T> op, std::chrono::seconds bound) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
    if (!e) result = std::move(r);
  });
  io.run_for(bound);
  return result;
}

TEST(AsyncLimits, SilentServerEndsWithTimeoutNotASendFailure) {
  struct Case {
    const char* name;
    hc::AsyncLimits limits;
  };
  const Case cases[] = {
      {"total bound", {.total_ms = 300, .low_speed_bytes = 0, .low_speed_seconds = 0}},
      {"low-speed bound", {.total_ms = 0, .low_speed_bytes = 1, .low_speed_seconds = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test::RawHttpPeer peer(http_test::RawHttpPeer::After::SilentAfterRequest);
    hc::testing::ScopedAsyncLimits limits(c.limits);
    auto client = hc::create_http_client_async(TlsType::Plain, false);
    hc::Request req;
    req.method = "POST";
    req.url = peer.url("/api/x");
    req.body = "{}";
    auto r = run_bounded(client.execute(req), std::chrono::seconds(20));
    ASSERT_TRUE(r.has_value()) << "the request did not end";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code(), CURLE_OPERATION_TIMEDOUT) << r->error().debug();
    EXPECT_TRUE(r->error().is_timeout());
    // The server has the request: it must not be sent again.
    EXPECT_FALSE(r->error().is_send_failure());
    EXPECT_EQ(peer.whole_requests(), 1);
  }
}

}  // namespace
