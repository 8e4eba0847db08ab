#pragma once

// HTTP(S) clients of the service, on libcurl: a blocking client (one easy handle
// per request, 30 s for the whole request) and an asynchronous client (libcurl's
// multi-socket interface driven by the caller's Asio executor; no thread of its
// own; bounded by `async_limits()`, build settings). Both take the proxy from the
// proxy settings of the configuration store and the TLS stack from the caller,
// follow at most 10 redirects, send "Accept: */*" and "Accept-Encoding: gzip,
// zstd" (bodies are decoded), and send no User-Agent. No proxy of the
// environment is ever used. An HTTP or HTTPS proxy gets http:// requests in
// absolute form and carries https:// ones through a CONNECT tunnel.
//
// A client whose proxy settings cannot be parsed or applied fails every request
// with that error rather than going out directly.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/tls/tls_cache.hpp"

namespace libzandorix::qems_http::http_client {

using qem_common::tls::TlsType;
// Accept-invalid choice: nullopt (not decided), false, true.
using AcceptInvalid = std::optional<bool>;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order
  std::string body;             // decoded
  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// libcurl's result codes as this module tells them apart.
struct CurlCodeRow {
  int code;
  std::string_view name;
  // The request may not have reached the server: connection, proxy, TLS, or a
  // send, receive or time-out that cut it short. It counts only for a request
  // that was not yet written whole (see HttpError).
  bool send_failure;
};
// Every code that the transfer can end with and that the fall-backs look at;
// codes outside the table are not failures to send.
std::span<const CurlCodeRow> curl_code_table();
bool is_send_failure_code(int curl_code);

class HttpError {
 public:
  // `code` is a libcurl result code, or kConfigError for a client that could
  // not be set up (proxy settings); `request_sent` when the whole request had
  // been written, or a response head had arrived, before the failure: the server
  // may then have acted on it, so it is never a failure to send.
  static constexpr int kConfigError = -1;
  HttpError(int code, std::string detail, bool request_sent = false)
      : code_(code), detail_(std::move(detail)), request_sent_(request_sent) {}

  int code() const { return code_; }
  bool is_send_failure() const;
  bool is_timeout() const;
  // The plain text of the failure.
  const std::string& message() const { return detail_; }
  // The detailed form: the code's name and number, then the text.
  std::string debug() const;

 private:
  int code_;
  std::string detail_;
  bool request_sent_;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

namespace detail {
struct ClientPlan;
}

// Largest response body either client keeps, in bytes.
inline constexpr std::size_t kMaxResponseBody = 64u << 20;

// Limits of a streamed GET (`HttpClient::get_to_descriptor`). The blocking
// client's 30 s do not apply; a large body on a slow link may take as long as it
// keeps moving, up to `total_timeout_ms`.
struct StreamOptions {
  std::uint64_t max_bytes = 0;  // largest body written, after decoding; 0: no cap
  long connect_timeout_ms = 0;  // 0: libcurl's own
  // The whole transfer, from the connect to the body's end; 0: no bound.
  long total_timeout_ms = 0;
  // The transfer fails when fewer than `low_speed_bytes` per second arrive for
  // `low_speed_seconds` on end (also while waiting for the head); 0: no limit.
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  // The request and every redirect it follows must be https.
  bool https_only = false;
};

// Called once with the final response head (status and headers, no body). Answers
// the descriptor the body is written to, nothing to end the transfer without
// reading the body (the head is then the result), or an error text that fails it.
using BodyTarget =
    std::function<std::expected<std::optional<int>, std::string>(const Response& head)>;

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<const detail::ClientPlan> plan) : plan_(std::move(plan)) {}
  // Blocks the calling thread for at most 30 s.
  HttpResult<Response> execute(const Request& request) const;
  // A HEAD request: waits for the response head only.
  HttpResult<Response> head(const std::string& url) const;
  // A GET whose body goes to the descriptor that `target` chooses, as it arrives,
  // in writes of at most 8192 bytes: memory stays flat whatever the size. The
  // client's 30 s limit does not apply; `options` sets the limits instead. The
  // result's body is empty. A body over the cap fails with CURLE_FILESIZE_EXCEEDED;
  // a failed write with CURLE_WRITE_ERROR and the system's error text.
  HttpResult<Response> get_to_descriptor(const std::string& url, const StreamOptions& options,
                                         const BodyTarget& target) const;

  TlsType tls_type() const;
  bool accepts_invalid_certs() const;

 private:
  std::shared_ptr<const detail::ClientPlan> plan_;
};

// Bounds of every request of an asynchronous client: the whole request, and the
// lowest speed it may keep up (also while waiting for the head). 0: no bound.
struct AsyncLimits {
  long total_ms = 0;
  long low_speed_bytes = 0;  // per second
  long low_speed_seconds = 0;
  bool operator==(const AsyncLimits&) const = default;
};
// The build's limits, or a test's (testing::set_async_limits_override); a client
// takes them when it is built.
AsyncLimits async_limits();

class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(std::shared_ptr<const detail::ClientPlan> plan)
      : plan_(std::move(plan)) {}
  // Runs on the awaiting coroutine's executor. Cancelling the awaiting operation
  // abandons the transfer and closes its connections.
  boost::asio::awaitable<HttpResult<Response>> execute(Request request) const;

  TlsType tls_type() const;
  bool accepts_invalid_certs() const;

 private:
  std::shared_ptr<const detail::ClientPlan> plan_;
};

// Never fail; see the header comment for a client with broken proxy settings.
AsyncHttpClient create_http_client_async(TlsType kind, bool accept_invalid_certs);
HttpClient create_http_client(TlsType kind, bool accept_invalid_certs);

// A blocking client for `url`, tested with a HEAD request unless the cache already
// settles the choice, trying the TLS stacks and the accept-invalid choice in turn;
// never fails (the last client tried comes back when every attempt failed). With
// `https_only` the test request and every request of the client that comes back
// go to https addresses only, redirects included.
HttpClient get_with_tls_fallback(const std::string& url, const std::string& tls_url,
                                 TlsType kind, bool settled, AcceptInvalid current,
                                 AcceptInvalid initial, bool https_only = false);

// The scheme and host of a URL, for log lines: never its user information, path
// or query.
std::string url_for_log(std::string_view url);

namespace testing {
// Replaces the whole root store of the built-in stack with the certificates of
// `pem` (nullopt restores the compiled-in anchors plus the system's roots), so a
// test can give the two stacks different trust.
void set_builtin_trust_override(std::optional<std::string> pem);
// Replaces the build's limits of asynchronous clients built from now on
// (nullopt restores them).
void set_async_limits_override(std::optional<AsyncLimits> limits);
// The override for one scope.
class ScopedAsyncLimits {
 public:
  explicit ScopedAsyncLimits(AsyncLimits limits) { set_async_limits_override(limits); }
  ~ScopedAsyncLimits() { set_async_limits_override(std::nullopt); }
  ScopedAsyncLimits(const ScopedAsyncLimits&) = delete;
  ScopedAsyncLimits& operator=(const ScopedAsyncLimits&) = delete;
};
}  // namespace testing

}  // namespace libzandorix::qems_http::http_client
