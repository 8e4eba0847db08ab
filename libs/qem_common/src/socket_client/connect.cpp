/*
 * Opens a connection to a target and wraps whichever transport it needs in a stream::Stream. The
 * target's prefix picks WebRTC first; otherwise websocket_url() decides between WebSocket and
 * plain TCP, and connect_tcp() goes direct or through the configured proxy. An error from the
 * chosen route is returned to the caller, and no other route is tried in its place.
 */
#include "qem_common/config/config.hpp"
#include "qem_common/proxy/proxy_connect.hpp"
#include "qem_common/socket_client/socket_client.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"
#include "qem_common/websocket/ws_stream.hpp"

namespace qem_common::socket_client {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<Result<stream::Stream>> connect(std::string target, std::uint64_t ms_timeout) {
  if (target.starts_with("webrtc://")) {
    // ICE always may use every candidate kind from here.
    auto rtc = co_await webrtc::connect(std::move(target), ms_timeout, false);
    if (!rtc) co_return std::unexpected(rtc.error());
    co_return stream::Stream(std::move(*rtc));
  }
  const std::string url = websocket_url(target);
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    auto ws = co_await websocket::WsStream::connect(url, ms_timeout);
    if (!ws) co_return std::unexpected(ws.error());
    co_return stream::Stream(std::move(*ws));
  }
  co_return co_await connect_tcp(target, std::nullopt, ms_timeout);
}

awaitable<Result<stream::Stream>> connect_tcp(std::string target,
                                              std::optional<asio::ip::tcp::endpoint> local,
                                              std::uint64_t ms_timeout) {
  // Read afresh for every connection, and copied before anything waits.
  const auto socks = config::Config2::get_socks();
  if (!socks) {
    auto direct = co_await tcp::TcpFrameStream::connect(target, local, ms_timeout);
    if (!direct) co_return std::unexpected(direct.error());
    co_return stream::Stream(std::move(*direct));
  }
  auto proxy = proxy::parse_proxy_url(socks->proxy, ms_timeout);
  if (!proxy) co_return std::unexpected(proxy.error().to_error());
  // Credentials are applied only as a pair; with either one empty the scheme stays as the URL
  // parser left it.
  if (!socks->username.empty() && !socks->password.empty())
    proxy->scheme.with_auth(socks->username, socks->password);
  auto tunnel = co_await proxy::open_tunnel(*proxy, target, local);
  if (!tunnel) co_return std::unexpected(tunnel.error());
  co_return stream::Stream(
      tcp::TcpFrameStream::from_stream(std::move(tunnel->stream), tunnel->local_addr));
}

}  // namespace qem_common::socket_client
