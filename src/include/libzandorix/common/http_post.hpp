#pragma once

// One JSON POST on the asynchronous client, retried with the other TLS settings
// when it could not be sent: with no kind and nothing decided the attempts run
// built-in stack, built-in accepting invalid certificates, platform stack,
// platform accepting invalid certificates. Logs under libzandorix::common.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/error.hpp"
#include "qem_common/throttled_counter.hpp"

namespace libzandorix::common {

using qems_http::http_client::AcceptInvalid;
using qems_http::http_client::Response;
using qems_http::http_client::TlsType;

// `header` is "Name: value" or empty; `tls_url` the TLS-cache key. The error's
// text is the detailed form of the last attempt's failure (kind TimedOut for a
// time-out, Other otherwise).
boost::asio::awaitable<qem_common::Result<Response>> http_post_json(
    std::string url, std::string body, std::string header, std::string tls_url,
    std::optional<TlsType> kind, AcceptInvalid current, AcceptInvalid initial);

// The two throttles of the retry warnings of heartbeat POSTs (600 s each).
qem_common::ThrottledCounter& HeartbeatAcceptInvalidRetryLogThrottle();
qem_common::ThrottledCounter& HeartbeatPlatformTlsRetryLogThrottle();

namespace detail {
// True when the URL parses and its path ends with "/api/heartbeat".
bool is_heartbeat_url(std::string_view url);
// Writes `text` as a warning, through `throttle` when it is given: only when the
// tick allows it, with " (xN)" when N > 1 calls were counted.
void retry_warning(qem_common::ThrottledCounter* throttle, std::string text);
}  // namespace detail

}  // namespace libzandorix::common
