#pragma once

// HTTP requests relayed through the rendezvous server: one fresh connection per
// request, secured by the signed key exchange when the server offers one (plain
// otherwise), one HttpProxyRequest out and one HttpProxyResponse back, all under
// one 36 s deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/error.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/throttled_counter.hpp"

namespace libzandorix::common {

inline constexpr std::chrono::seconds kRelayDeadline{36};
inline constexpr std::uint64_t kRelayConnectTimeoutMs = 18000;
// Room in a relay frame beside the body: status, headers, error text, the message
// tags and the seal's authenticator, in bytes.
inline constexpr std::size_t kRelayEnvelopeBytes = 1u << 20;
// Largest frame the relay reads, in bytes: a reply whose body the HTTP client would
// refuse is refused at its frame header, before any of it is buffered.
inline constexpr std::size_t kMaxRelayFrameBytes =
    qems_http::http_client::kMaxResponseBody + kRelayEnvelopeBytes;

// The headers for one caller header line "Name: value" (split at the first ": "),
// with Content-Type: application/json in front unless the line names a content type.
std::vector<qem_common::rendezvous::HttpHeader> parse_header_line(std::string_view line);

// The response exactly as the server sent it, or an error.
boost::asio::awaitable<qem_common::Result<qem_common::rendezvous::HttpProxyResponse>>
http_request_via_tcp_proxy(std::vector<qem_common::rendezvous::HttpHeader> headers,
                           std::string method, std::string url, std::vector<std::uint8_t> body);

// A JSON POST relayed; the body of the answer as text (invalid UTF-8 replaced), or
// "TCP proxy error: …" when the server reports one.
boost::asio::awaitable<qem_common::Result<std::string>> post_via_tcp_proxy(std::string url,
                                                                           std::string body,
                                                                           std::string header);

qem_common::ThrottledCounter& HeartbeatRelayLogThrottle();

}  // namespace libzandorix::common
