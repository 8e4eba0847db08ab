#pragma once

// The proxy connectors: TCP to the proxy, the HTTP CONNECT exchange (plain and
// inside TLS, with the fall-backs between the two TLS stacks), the SOCKS5
// negotiation, and the tunnel that chooses among them.
//
// Every operation is a coroutine on the caller's executor; each waiting step has
// its own deadline of the proxy's `ms_timeout` and fails with "deadline has
// elapsed" (kind TimedOut) when it passes. Failures are the system's general
// error whose message is the ProxyError's display text, the socket's error text,
// or the SOCKS5 client's text. No credential appears in a log line or error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "qem_common/error.hpp"
#include "qem_common/proxy/proxy.hpp"
#include "qem_common/tcp/duplex_stream.hpp"
#include "qem_common/tls/tls_cache.hpp"

namespace qem_common::proxy {

// Size of each of the two buffers of the tunnel stream after a CONNECT exchange.
inline constexpr std::size_t kTunnelBufferBytes = 8192;
// Longest reply head a proxy may send to a CONNECT request.
inline constexpr std::size_t kMaxResponseHeadBytes = 4096;

// The proxy's socket address: SOCKS5 gives its stored address; HTTP and HTTPS
// resolve their host text (default port 80 or 443) synchronously, first answer.
ProxyResult<SocketAddr> resolve_proxy_address(const Proxy& proxy);

// Splits "host[:port]" at its first ":" (a bracketed IPv6 literal at "]:"), takes
// the default port when the port text is empty or not a number, and resolves.
ProxyResult<SocketAddr> resolve_host_port(std::string_view text, std::uint16_t default_port);

// A non-blocking TCP socket bound to `local` and connected to `proxy_addr` within
// `ms_timeout`, with TCP no-delay set (a failure to set it is ignored).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_to_proxy(
    SocketAddr local, SocketAddr proxy_addr, std::uint64_t ms_timeout);

// The CONNECT exchange over `stream` (no deadline of its own): request written
// and flushed, reply head read line by line (at most 4096 bytes, each line read
// capped so the buffer never grows past that), parsed with 16 header slots,
// status 200 required. Returns the buffered stream: bytes the proxy sent right
// after the empty line are the first ones read from it.
boost::asio::awaitable<ProxyResult<tcp::DuplexStreamPtr>> http_connect_handshake(
    tcp::DuplexStreamPtr stream, const ProxyScheme& scheme, const TargetAddr& target);

// The SOCKS5 CONNECT of RFC 1928 over `socket` (no deadline of its own), with the
// user-name and password method of RFC 1929 when `auth` is given.
boost::asio::awaitable<Result<void>> socks5_connect(boost::asio::ip::tcp::socket& socket,
                                                    const TargetAddr& target,
                                                    const std::optional<ProxyAuth>& auth);

// The platform-TLS attempt over an open TCP connection to the proxy: one deadline
// of `ms_timeout` over the connector, the handshake (server name
// ProxyScheme::host) and the CONNECT exchange. Records PlatformTls with the
// accept-invalid flag for `tls_cache_url` on success.
boost::asio::awaitable<Result<tcp::DuplexStreamPtr>> connect_https_proxy(
    boost::asio::ip::tcp::socket socket, const Proxy& proxy, std::string tls_cache_url,
    const TargetAddr& target, bool accept_invalid);

// The HTTPS proxy connect over the built-in TLS stack with its fall-backs: the
// retry accepting invalid certificates (state unknown), then the platform stack
// (nothing remembered for the host). `stream` is used for the first attempt when
// given; every later attempt opens its own connection from `local_addr`.
boost::asio::awaitable<Result<tcp::DuplexStreamPtr>> connect_via_proxy(
    std::optional<boost::asio::ip::tcp::socket> stream, SocketAddr local_addr,
    SocketAddr proxy_addr, const Proxy& proxy, const TargetAddr& target, std::string tls_cache_url,
    bool tls_kind_cached, tls::AcceptInvalid builtin_accept_invalid,
    tls::AcceptInvalid platform_accept_invalid);

struct Tunnel {
  tcp::DuplexStreamPtr stream;
  SocketAddr local_addr;  // of the TCP connection to the proxy
};

// A byte stream to `target` ("host:port") through the proxy, from `local` (or the
// unspecified address of the proxy's family).
boost::asio::awaitable<Result<Tunnel>> open_tunnel(const Proxy& proxy, std::string target,
                                                   std::optional<SocketAddr> local);

}  // namespace qem_common::proxy
