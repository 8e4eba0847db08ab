// The program's half of the HTTP clients: what client to build (TLS stack,
// proxy, bounds), the fall-backs between TLS stacks, and the errors. Requests run
// in the network stacks module (qems_http/http_stack.hpp).

#include "libzandorix/qems_http/http_client.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <mutex>

#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/proxy/proxy.hpp"
#include "qem_common/stacks.hpp"
#include "qems_http/curl_codes.hpp"
#include "qems_http/http_stack.hpp"
#include "zandorix/build_settings.hpp"

namespace libzandorix::qems_http::http_client {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::qems_http::http_client";
// The total time limit of both kinds of blocking client built here; async clients take theirs from
// async_limits().
constexpr long kBlockingTimeoutMs = 30'000;
// Only parse_proxy_url's SOCKS5 steps use it; the HTTP client has its own.
constexpr std::uint64_t kProxyParseTimeoutMs = 600;

// Null for a code without a row. Callers then treat it as no send failure and print a generic
// name.
const CurlCodeRow* find_row(int code) {
  for (const auto& row : detail::kCurlCodes)
    if (row.code == code) return &row;
  return nullptr;
}

// The module's table, or the loader's reason as a client that cannot be set up.
HttpResult<const detail::HttpStack*> http_stack() {
  // Looked up once and kept, a failure included, so later calls get the same table or the same
  // reason.
  static const auto found = qem_common::stacks::table<detail::HttpStack>(detail::kHttpStackSymbol);
  if (!found) return std::unexpected(HttpError(HttpError::kConfigError, found.error().message));
  return *found;
}

// What tests put in place of the build's trust and bounds.
struct TestOverrides {
  std::mutex mutex;
  std::optional<std::string> builtin_pem;
  std::optional<AsyncLimits> async_limits;
};
TestOverrides& test_overrides() {
  static auto* o = new TestOverrides;
  return *o;
}

// Returns a plan even if the proxy cannot be used: setup_error then holds the reason and proxy_url
// stays unset. Callers see no error at this point.
std::shared_ptr<const detail::ClientPlan> build_plan(TlsType kind, bool accept_invalid,
                                                     const AsyncLimits& limits, bool https_only = false) {
  auto plan = std::make_shared<detail::ClientPlan>();
  plan->total_timeout_ms = limits.total_ms;
  plan->low_speed_bytes = limits.low_speed_bytes;
  plan->low_speed_seconds = limits.low_speed_seconds;
  plan->kind = kind;
  plan->https_only = https_only;

  // TLS: Plain keeps the platform stack and always verifies.
  if (kind == TlsType::Plain || kind == TlsType::PlatformTls) {
    plan->min_tls = detail::MinTls::Tls1_0;
  } else {
    plan->min_tls = detail::MinTls::Tls1_2;
  }
  // Plain ignores the request to accept invalid certificates, and verify is the exact opposite of
  // this field: Plain with true gives accept_invalid false and verify true.
  plan->accept_invalid = kind != TlsType::Plain && accept_invalid;
  plan->verify = !plan->accept_invalid;

  // The limits and TLS fields are complete by now, so the early returns below differ only in what
  // they say about the proxy.
  auto socks = qem_common::config::Config2::get_socks();
  if (!socks) return plan;

  auto parsed = qem_common::proxy::parse_proxy_url(socks->proxy, kProxyParseTimeoutMs);
  if (!parsed) {
    const std::string text = parsed.error().message();
    ZLOG_INFO(kLogTarget, "Failed to configure proxy: {}", text);
    plan->setup_error = "Failed to configure proxy: " + text;
    return plan;
  }
  auto& scheme = parsed->scheme;
  // Configured credentials are applied only as a pair; with just a name or just a password,
  // whatever the proxy text itself carried stays in force.
  if (!socks->username.empty() && !socks->password.empty())
    scheme.with_auth(socks->username, socks->password);

  // Put together from the parsed scheme and host_port, with the credentials passed in fields of
  // their own further down. A scheme that is neither http nor https becomes socks5.
  std::string url;
  if (scheme.is_http())
    url = "http://" + scheme.host_port();
  else if (scheme.is_https())
    url = "https://" + scheme.host_port();
  else
    url = "socks5://" + scheme.host_port();
  // The proxy URL must be one libcurl takes as it is: a host that would smuggle
  // anything else into it is refused here. Without the module no request can
  // run, and each fails with the loader's reason.
  if (auto stack = http_stack()) {
    if (auto refused = (*stack)->check_proxy_url(url)) {
      ZLOG_INFO(kLogTarget, "Failed to set up proxy: {}", *refused);
      plan->setup_error = "Failed to set up proxy: " + *refused;
      return plan;
    }
  }
  plan->proxy_url = std::move(url);
  if (const auto& auth = scheme.auth(); auth && !auth->username.empty() && !auth->password.empty()) {
    plan->proxy_username = auth->username;
    plan->proxy_password = auth->password;
  }
  return plan;
}

}  // namespace

namespace detail {

// Returns a copy made under the lock, so a test that changes the override meanwhile cannot disturb
// the caller.
std::optional<std::string> builtin_trust_override() {
  auto& o = test_overrides();
  std::lock_guard lock(o.mutex);
  return o.builtin_pem;
}

}  // namespace detail

// Matches the name without regard to case and returns the first hit, so later headers of the same
// name are not seen. The pointer leads into this Response and is valid only as long as its headers
// are unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    // The casts are needed because tolower is undefined for negative values, which bytes above 127
    // become where char is signed.
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &h.value;
  }
  return nullptr;
}

std::span<const CurlCodeRow> curl_code_table() { return detail::kCurlCodes; }

bool is_send_failure_code(int curl_code) {
  const CurlCodeRow* row = find_row(curl_code);
  return row && row->send_failure;
}

// Code 28 counts as a send failure while request_sent_ is false and no longer once it is true;
// code 47 never does.
bool HttpError::is_send_failure() const {
  return !request_sent_ && is_send_failure_code(code_);
}

bool HttpError::is_timeout() const { return code_ == detail::kCurlOperationTimedOut; }

// Setup errors carry no libcurl code and get a label of their own. Code 7 prints as
// "CURLE_COULDNT_CONNECT(7): " and the detail, while 99, which has no row, prints as
// "CURLcode(99): ".
std::string HttpError::debug() const {
  if (code_ == kConfigError) return fmt::format("ClientSetup: {}", detail_);
  const CurlCodeRow* row = find_row(code_);
  return fmt::format("{}({}): {}", row ? row->name : "CURLcode", code_, detail_);
}

// Building a client succeeds without the module, so a loading failure first shows up here, as an
// ordinary error result of the request.
HttpResult<Response> HttpClient::execute(const Request& request) const {
  auto stack = http_stack();
  if (!stack) return std::unexpected(stack.error());
  return (*stack)->execute(*plan_, request, false);
}

HttpResult<Response> HttpClient::head(const std::string& url) const {
  auto stack = http_stack();
  if (!stack) return std::unexpected(stack.error());
  Request request;
  request.method = "HEAD";
  request.url = url;
  return (*stack)->execute(*plan_, request, true);
}

HttpResult<Response> HttpClient::get_to_descriptor(const std::string& url,
                                                   const StreamOptions& options,
                                                   const BodyTarget& target) const {
  auto stack = http_stack();
  if (!stack) return std::unexpected(stack.error());
  return (*stack)->get_to_descriptor(*plan_, url, options, target);
}

// The request is taken by value and moved on, so the caller's object need not outlive a
// suspension. For the same reason plan_ is passed whole and not dereferenced as in the blocking
// calls.
boost::asio::awaitable<HttpResult<Response>> AsyncHttpClient::execute(Request request) const {
  auto stack = http_stack();
  if (!stack) co_return std::unexpected(stack.error());
  // Made outside the co_await: g++ 12 destroys temporaries of an awaited call twice.
  boost::asio::awaitable<HttpResult<Response>> transfer =
      (*stack)->execute_async(plan_, std::move(request));
  co_return co_await std::move(transfer);
}

TlsType HttpClient::tls_type() const { return plan_->kind; }
bool HttpClient::accepts_invalid_certs() const { return plan_->accept_invalid; }
TlsType AsyncHttpClient::tls_type() const { return plan_->kind; }
bool AsyncHttpClient::accepts_invalid_certs() const { return plan_->accept_invalid; }

// A test override replaces all the limits, not single fields. Otherwise the build's timeout is
// turned from seconds into milliseconds, so 20 would become 20,000, while the low-speed time stays
// in seconds.
AsyncLimits async_limits() {
  {
    auto& o = test_overrides();
    std::lock_guard lock(o.mutex);
    if (o.async_limits) return *o.async_limits;
  }
  return AsyncLimits{.total_ms = zandorix::build::kHttpTimeoutSeconds * 1000,
                     .low_speed_bytes = zandorix::build::kHttpLowSpeedBytes,
                     .low_speed_seconds = zandorix::build::kHttpLowSpeedSeconds};
}

AsyncHttpClient create_http_client_async(TlsType kind, bool accept_invalid_certs) {
  return AsyncHttpClient(build_plan(kind, accept_invalid_certs, async_limits()));
}

// Only total_ms is given; the low-speed fields keep the defaults of AsyncLimits.
HttpClient create_http_client(TlsType kind, bool accept_invalid_certs) {
  return HttpClient(
      build_plan(kind, accept_invalid_certs, AsyncLimits{.total_ms = kBlockingTimeoutMs}));
}

// Keeps the scheme and the host and leaves out path and query, which may carry tokens that do not
// belong in a log. Without "://" the host stands alone.
std::string url_for_log(std::string_view url) {
  const auto sep = url.find("://");
  const std::string scheme(sep == std::string_view::npos ? "" : url.substr(0, sep + 3));
  return scheme + qem_common::tls::url_host(url);
}

// Probes the server with HEAD requests and returns the client of the last setup tried, even if it
// failed, so the caller's own request then meets the error. Retries change kind or current, which
// bounds the recursion. From BuiltinTls, unsettled and with nothing set, the tries are: built-in
// verifying, built-in accepting invalid certificates, platform verifying, platform accepting them.
HttpClient get_with_tls_fallback(const std::string& url, const std::string& tls_url,
                                 TlsType kind, bool settled, AcceptInvalid current,
                                 AcceptInvalid initial, bool https_only) {
  // An unset value does not equal true, so it counts as verifying.
  const bool accept = current == true;
  HttpClient client(
      build_plan(kind, accept, AsyncLimits{.total_ms = kBlockingTimeoutMs}, https_only));
  // With both the stack and the certificate choice known beforehand there is nothing to find out,
  // so no probe is sent.
  if (initial.has_value() && settled) return client;

  const std::string key = url_for_log(tls_url);
  const auto name = qem_common::tls::tls_type_name(kind);
  auto response = client.head(url);
  if (response) {
    ZLOG_INFO(kLogTarget, "Successfully connected to server {} with {}", key, name);
    // Stored under tls_url, which may differ from the url that was probed.
    qem_common::tls::upsert_tls_cache(tls_url, kind, accept);
    return client;
  }
  const HttpError& err = response.error();
  // Only a failure to send leads to another try. After other errors a change of TLS setup is not
  // attempted, and this client is handed back.
  if (!err.is_send_failure()) {
    ZLOG_WARN(kLogTarget, "Failed to connect to server {} with {}, err: {}.", key, name,
              err.message());
    return client;
  }
  // Applies only while the choice is unset: an explicit false from the caller is kept through all
  // retries and never becomes true.
  if ((kind == TlsType::PlatformTls || kind == TlsType::BuiltinTls) && !current.has_value()) {
    ZLOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying accept invalid cert",
              key, name, err.debug());
    return get_with_tls_fallback(url, tls_url, kind, settled, true, initial, https_only);
  }
  if (kind == TlsType::BuiltinTls && current.has_value() && !settled) {
    ZLOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying {}", key, name,
              err.debug(), qem_common::tls::tls_type_name(TlsType::PlatformTls));
    // current goes back to initial, so the platform stack starts by verifying again if the caller
    // had set nothing.
    return get_with_tls_fallback(url, tls_url, TlsType::PlatformTls, false, initial, initial,
                                 https_only);
  }
  ZLOG_ERROR(kLogTarget, "Failed to connect to server {} with {}, err: {}.", key, name,
             err.debug());
  return client;
}

namespace testing {
void set_builtin_trust_override(std::optional<std::string> pem) {
  auto& o = test_overrides();
  std::lock_guard lock(o.mutex);
  o.builtin_pem = std::move(pem);
}

// Affects async clients created afterwards; those already built keep the limits copied into their
// plan.
void set_async_limits_override(std::optional<AsyncLimits> limits) {
  auto& o = test_overrides();
  std::lock_guard lock(o.mutex);
  o.async_limits = limits;
}
}  // namespace testing

}  // namespace libzandorix::qems_http::http_client
