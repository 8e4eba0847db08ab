/*
 * Posts a JSON body over HTTP and, when sending fails, tries again with other TLS settings.
 * http_post_json calls itself with the next setting to try, changing just what the caller left
 * unknown, and a reply of whatever status records the working pair in the TLS cache. Retry
 * warnings go through retry_warning, which thins out those for heartbeat URLs.
 */
#include "libzandorix/common/http_post.hpp"

#include <boost/url/parse.hpp>

#include "qem_common/log.hpp"

namespace libzandorix::common {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::common";
constexpr std::chrono::seconds kHeartbeatThrottle{600};

namespace hc = qems_http::http_client;

}  // namespace

qem_common::ThrottledCounter& HeartbeatAcceptInvalidRetryLogThrottle() {
  static auto* t = new qem_common::ThrottledCounter(kHeartbeatThrottle);
  return *t;
}

qem_common::ThrottledCounter& HeartbeatPlatformTlsRetryLogThrottle() {
  static auto* t = new qem_common::ThrottledCounter(kHeartbeatThrottle);
  return *t;
}

namespace detail {

// Looks at the path alone, so a query does not matter, and a URL that does not parse counts as no
// heartbeat.
bool is_heartbeat_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  return std::string_view(parsed->encoded_path()).ends_with("/api/heartbeat");
}

void retry_warning(qem_common::ThrottledCounter* throttle, std::string text) {
  if (throttle) {
    const auto [log_now, count] = throttle->tick();
    // A warning held back here is dropped; a later one that is logged with a count of 5 ends in "
    // (x5)".
    if (!log_now) return;
    if (count > 1) text += " (x" + std::to_string(count) + ")";
  }
  ZLOG_WARN(kLogTarget, "{}", text);
}

}  // namespace detail

boost::asio::awaitable<qem_common::Result<Response>> http_post_json(
    std::string url, std::string body, std::string header, std::string tls_url,
    std::optional<TlsType> kind, AcceptInvalid current, AcceptInvalid initial) {
  // Unknown settings start with the built-in TLS and without accepting invalid certificates, since
  // an empty `current` does not equal true.
  const TlsType effective = kind.value_or(TlsType::BuiltinTls);
  const bool accept = current == true;
  auto client = hc::create_http_client_async(effective, accept);

  hc::Request request;
  request.method = "POST";
  request.url = url;
  if (!header.empty()) {
    // Split at every ": "; anything but exactly two parts adds nothing.
    std::vector<std::string_view> parts;
    std::string_view rest = header;
    for (;;) {
      const auto at = rest.find(": ");
      if (at == std::string_view::npos) {
        parts.push_back(rest);
        break;
      }
      parts.push_back(rest.substr(0, at));
      rest.remove_prefix(at + 2);
    }
    // "A: b" becomes header A with value b, whereas "A: b: c" splits into three parts and is left
    // out.
    if (parts.size() == 2)
      request.headers.push_back(hc::Header{std::string(parts[0]), std::string(parts[1])});
  }
  request.headers.push_back(hc::Header{"Content-Type", "application/json"});
  request.body = body;

  auto response = co_await client.execute(std::move(request));
  if (response) {
    qem_common::tls::upsert_tls_cache(tls_url, effective, accept);
    co_return std::move(*response);
  }
  const hc::HttpError& err = response.error();
  // With both settings known there is no second attempt, nor for an error that is not a send
  // failure.
  const bool may_retry = (!kind.has_value() || !current.has_value()) && err.is_send_failure();
  if (!may_retry) {
    co_return qem_common::make_error(
        err.is_timeout() ? qem_common::ErrorKind::TimedOut : qem_common::ErrorKind::Other,
        err.debug());
  }
  const bool heartbeat = detail::is_heartbeat_url(url);
  if (!current.has_value()) {
    detail::retry_warning(heartbeat ? &HeartbeatAcceptInvalidRetryLogThrottle() : nullptr,
                          "HTTP request failed: " + err.debug() +
                              ", try again, danger accept invalid cert");
    auto retried = co_await http_post_json(std::move(url), std::move(body), std::move(header),
                                           std::move(tls_url), kind, true, initial);
    co_return retried;
  }
  detail::retry_warning(heartbeat ? &HeartbeatPlatformTlsRetryLogThrottle() : nullptr,
                        "HTTP request failed: " + err.debug() + ", try again with " +
                            std::string(qem_common::tls::tls_type_name(TlsType::PlatformTls)));
  // With both settings unknown the attempts run built-in strict, built-in accepting, platform
  // strict, platform accepting. Going back to `initial` gives the new TLS type its own strict
  // attempt, and with the type now fixed the recursion ends after the accepting one.
  auto retried = co_await http_post_json(std::move(url), std::move(body), std::move(header),
                                         std::move(tls_url), TlsType::PlatformTls, initial,
                                         initial);
  co_return retried;
}

}  // namespace libzandorix::common
