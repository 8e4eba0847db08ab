#pragma once

// The API server's base address from the settings, and the URL rules built on it.

#include <cstdint>
#include <string>
#include <string_view>

namespace libzandorix::common {

// API port used when the rendezvous server has no port, and the offset from the
// rendezvous port to the API port.
inline constexpr std::int32_t kApiPort = 21114;
inline constexpr std::int32_t kApiPortOffset = -2;

// The base address (possibly empty) from the "api-server" and
// "custom-rendezvous-server" values.
std::string get_api_server(std::string_view api_server, std::string_view custom_rendezvous);

// `server` when non-empty, else FALLBACK_RENDEZVOUS_SERVER (possibly empty).
std::string get_custom_rendezvous_server(std::string_view server);

// BUILTIN_SETTINGS[key], "" when absent.
std::string get_builtin_option(std::string_view key);

// True when the server's host is the maker's public service domain or one of its
// subdomains.
bool is_public(std::string_view server);

// True when the URL's host is the configured API server's host (case-insensitive;
// ports and schemes are not compared). False for an empty or public API server.
bool is_api_server_url(std::string_view url);

// scheme://host[:port] (a port only when not the scheme's default), or
// "<invalid-url>": never user information, path, query or fragment.
std::string url_origin_for_log(std::string_view url);

}  // namespace libzandorix::common

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "qem_common/error.hpp"
#include "qem_common/throttled_counter.hpp"

namespace libzandorix::common {

// One HTTP attempt with the TLS choice the cache remembers: the status and the
// body as text (invalid UTF-8 replaced), or an error.
boost::asio::awaitable<qem_common::Result<std::pair<std::uint16_t, std::string>>> post_via_http(
    std::string url, std::string body, std::string header);

// HTTP first; on a failure or a 5xx answer from the configured (non-public) API
// server, once more through the rendezvous server unless WebSocket is selected.
boost::asio::awaitable<qem_common::Result<std::string>> post_request_with_fallback(
    std::string url, std::string body, std::string header);

qem_common::ThrottledCounter& HeartbeatFallbackLogThrottle();
qem_common::ThrottledCounter& HeartbeatFallbackFailLogThrottle();

}  // namespace libzandorix::common
