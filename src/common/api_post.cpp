/*
 * Sends JSON POST requests and hands back the reply's body, over HTTP or through a TCP relay. A
 * request goes to the relay at once when an option asks for it; otherwise HTTP comes first, and a
 * transport error or a status from 500 up earns one relay attempt. Both relay paths need websocket
 * mode off and a URL on the configured API server's host. When the fallback relay fails too, the
 * caller gets the HTTP outcome.
 */
#include <fmt/format.h>

#include "libzandorix/common/api_server.hpp"
#include "libzandorix/common/http_post.hpp"
#include "libzandorix/common/tcp_relay.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/debug_text.hpp"
#include "qem_common/log.hpp"
#include "qem_common/tls/tls_cache.hpp"
#include "qem_common/utf8.hpp"

namespace libzandorix::common {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::common";
constexpr long kServerErrorFrom = 500;

}  // namespace

qem_common::ThrottledCounter& HeartbeatFallbackLogThrottle() {
  static auto* t = new qem_common::ThrottledCounter(std::chrono::seconds(600));
  return *t;
}

qem_common::ThrottledCounter& HeartbeatFallbackFailLogThrottle() {
  static auto* t = new qem_common::ThrottledCounter(std::chrono::seconds(600));
  return *t;
}

boost::asio::awaitable<qem_common::Result<std::pair<std::uint16_t, std::string>>> post_via_http(
    std::string url, std::string body, std::string header) {
  // The TLS cache is asked about the host that TLS is spoken with: for a ws or http URL behind an
  // https proxy, that is the proxy, not the target.
  std::string tls_url = url;
  if (url.starts_with("ws://") || url.starts_with("http://")) {
    if (auto socks = qem_common::config::Config2::get_socks();
        socks && socks->proxy.starts_with("https://"))
      tls_url = socks->proxy;
  }
  const auto kind = qem_common::tls::get_cached_tls_type(tls_url);
  const auto accept = qem_common::tls::get_cached_tls_accept_invalid_cert(tls_url);
  auto response = co_await http_post_json(std::move(url), std::move(body), std::move(header),
                                          std::move(tls_url), kind, accept, accept);
  if (!response) co_return std::unexpected(response.error());
  // A 404 or 503 is still a success at this level; just a failed exchange returns an error.
  co_return std::pair{static_cast<std::uint16_t>(response->status), qem_common::lossy_utf8(response->body)};
}

boost::asio::awaitable<qem_common::Result<std::string>> post_request_with_fallback(
    std::string url, std::string body, std::string header) {
  const bool websocket = qem_common::config::Config2::get_option("allow-websocket") == "Y";
  if (get_builtin_option("use-raw-tcp-for-api") == "Y" && !websocket && is_api_server_url(url)) {
    auto relayed = co_await post_via_tcp_proxy(std::move(url), std::move(body), std::move(header));
    co_return relayed;
  }
  auto http = co_await post_via_http(url, body, header);
  // A 404 is below 500, so its body is returned like that of a 200 and the status is dropped.
  if (http && http->first < kServerErrorFrom) co_return std::move(http->second);
  // After a 503 this yields the reply's body as a success; with no reply it yields the HTTP error.
  auto outcome = [&]() -> qem_common::Result<std::string> {
    if (!http) return std::unexpected(http.error());
    return http->second;
  };
  if (websocket || !is_api_server_url(url)) co_return outcome();

  const bool heartbeat = detail::is_heartbeat_url(url);
  const std::string result =
      http ? fmt::format("Ok({})", http->first)
           : fmt::format("Err({})", qem_common::debug_quoted(http.error().message,
                                                             qem_common::QuoteStyle::BelowSpace));
  // A null throttle logs each time, so just heartbeat warnings are thinned out.
  detail::retry_warning(heartbeat ? &HeartbeatFallbackLogThrottle() : nullptr,
                        fmt::format("HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy fallback",
                                    url_origin_for_log(url), result));
  auto relayed = co_await post_via_tcp_proxy(url, body, header);
  if (relayed) co_return std::move(*relayed);
  detail::retry_warning(heartbeat ? &HeartbeatFallbackFailLogThrottle() : nullptr,
                        "TCP proxy fallback also failed: " + relayed.error().message);
  co_return outcome();
}

}  // namespace libzandorix::common
