#pragma once

// Opening the connection to a rendezvous or relay server, and the address texts
// around it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qem_common/error.hpp"
#include "qem_common/stream/stream.hpp"

namespace qem_common::socket_client {

// Default port of the rendezvous server when its address names none.
inline constexpr std::int32_t kRendezvousPort = 21116;

// Host and port of "host:port" or "[v6]:port" (brackets kept on the host); nullopt
// for anything else, or for a port that is not a number of at least 1.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address);

// The WebSocket URL to dial for a TCP target while the option "allow-websocket" is
// "Y": IP targets get "ws://host:" + port + 2 (+ 3 for the port just below the
// rendezvous port), host names "ws(s)://host/ws/id" or "/ws/relay". Anything else
// (option off, no usable port, already a ws:// or wss:// URL) comes back unchanged.
std::string websocket_url(std::string_view target);

// "host:port" with the port moved by `offset` (not limited to the port range);
// texts without a usable port come back unchanged.
std::string offset_port(std::string_view address, std::int32_t offset);

// Opens the stream to a server address: "webrtc://" endpoints over WebRTC, "ws://"
// and "wss://" URLs (given, or made by websocket_url) over WebSocket, anything else
// over framed TCP (connect_tcp, no local address). Every waiting step has its own
// deadline of `ms_timeout`.
boost::asio::awaitable<Result<stream::Stream>> connect(std::string target,
                                                       std::uint64_t ms_timeout);

// A framed TCP stream to "host:port": directly, trying every resolved address, or
// through the configured proxy (never falling back to a direct connection). On
// the proxy path the stream's local address is that of the connection to the
// proxy.
boost::asio::awaitable<Result<stream::Stream>> connect_tcp(
    std::string target, std::optional<boost::asio::ip::tcp::endpoint> local,
    std::uint64_t ms_timeout);

}  // namespace qem_common::socket_client
