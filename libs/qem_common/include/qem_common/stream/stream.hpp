#pragma once

// One open connection to a rendezvous or relay server, whatever carries it: a framed
// TCP connection (direct or through a proxy), a WebSocket, or a WebRTC data channel.
// Callers send RendezvousMessages, receive payloads (with or without a time-out),
// install the session key of the key exchange and read the socket address.
//
// Threading: a Stream is used by one task at a time; every operation borrows it
// exclusively, so a send and a receive never overlap. The Tcp and WebSocket
// variants run wholly on the caller's executor.
//
// Dropping a Stream closes its connection; the seal state's keys wipe themselves.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/error.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/tcp/seal_state.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"
#include "qem_common/websocket/ws_stream.hpp"

namespace qem_common::stream {

using tcp::KeyExchangeTranscript;

inline constexpr const char* kVersion1OnWebRTC = "key exchange version 1 does not apply to WebRTC";
inline constexpr const char* kUnsupportedVersion = "unsupported key exchange version ";

class Stream {
 public:
  // The variants, in this order: Tcp, WebSocket, WebRTC.
  using Transport = std::variant<tcp::TcpFrameStream, websocket::WsStream, webrtc::WebRTCStream>;

  explicit Stream(tcp::TcpFrameStream tcp) : transport_(std::move(tcp)) {}
  explicit Stream(websocket::WsStream ws) : transport_(std::move(ws)) {}
  explicit Stream(webrtc::WebRTCStream rtc) : transport_(std::move(rtc)) {}

  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Serialises `message` and sends it as one frame (Tcp), one binary message
  // (WebSocket) or one data-channel message (WebRTC). A message that cannot be
  // serialised is that error, and nothing is sent.
  boost::asio::awaitable<Result<void>> send(const rendezvous::RendezvousMessage& message);

  // The next payload (unparsed), nothing at the end of the stream, or the transport's
  // error. No time-out of its own.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next();

  // The same, giving nothing when `ms` milliseconds pass first; a payload that is
  // ready when the time runs out is still returned, and a partly received one stays
  // buffered for the next receive. A time-out too large for the clock means none.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next_timeout(std::uint64_t ms);

  // Installs sealing by the transcript's effective version: 0 seals with `key` both
  // ways (WebRTC: only marks the stream secured); 1 splits it into a send and a
  // receive key (not on WebRTC); other versions fail. `key` is wiped on every path;
  // on failure the stream keeps the state it had.
  Result<void> set_key(std::span<std::uint8_t, tcp::kKeyBytes> key, bool is_client,
                       const KeyExchangeTranscript& transcript);

  // Tcp: the local address of the connection (for a proxied stream, that of the
  // connection to the proxy); WebSocket: the peer's address; WebRTC: 0.0.0.0:0.
  boost::asio::ip::tcp::endpoint local_addr() const;

  Transport& transport() { return transport_; }
  const Transport& transport() const { return transport_; }
  bool is_tcp() const { return transport_.index() == 0; }
  bool is_websocket() const { return transport_.index() == 1; }
  bool is_webrtc() const { return transport_.index() == 2; }

 private:
  Transport transport_;
};

}  // namespace qem_common::stream
