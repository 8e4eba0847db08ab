#pragma once

// The WebSocket transport of a rendezvous connection: one client WebSocket
// connection (plain, or over the platform or the built-in TLS stack), an optional
// seal state, a send time-out and the peer's address. One protocol message is one
// binary WebSocket message.
//
// Threading: one task at a time, as every transport of a Stream; the stream's
// executor must be single-threaded or a strand, since the stream's background
// reader runs there too. A receive that is abandoned loses nothing: messages are
// read by that reader into a short queue the stream owns, receives wait on the
// queue, never on the socket, and a message leaves the queue only when handed to
// a caller still waiting.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/error.hpp"
#include "qem_common/tcp/seal_state.hpp"

namespace qem_common::websocket {

inline constexpr const char* kNotConnected = "WebSocket stream is not connected";
inline constexpr const char* kTextAfterEncryption =
    "WebSocket text frame received after encryption was enabled";

class WsStream {
 public:
  WsStream();
  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;
  // Closes the connection.
  ~WsStream();

  // Opens a WebSocket to a "ws://" or "wss://" URL directly (never through the
  // proxy settings), choosing the TLS stack by the host's remembered choice and
  // falling back between stacks and certificate policies; every try has its own
  // deadline of `ms_timeout`. The new stream has no key and a send time-out equal
  // to `ms_timeout`.
  static boost::asio::awaitable<Result<WsStream>> connect(std::string url,
                                                          std::uint64_t ms_timeout);

  // Seals (when a key is installed; the counter advances even if the send then
  // fails) and sends one binary message, within the send time-out when it is set.
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> bytes);
  // The next message's payload (binary: opened when sealed; text: its bytes, only
  // before a key is installed), nothing once the connection has ended.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next();
  // The same, giving nothing once `deadline` has passed with no message ready. A
  // message whose bytes have arrived when the deadline passes is still returned.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next_until(
      std::chrono::steady_clock::time_point deadline);

  // Installs or removes the seal state; the keys of the one replaced are wiped.
  void set_seal_state(std::optional<tcp::SealState> state);
  const std::optional<tcp::SealState>& seal_state() const;

  // Milliseconds a send may take; 0 means no limit.
  void set_send_timeout(std::uint64_t ms);
  std::uint64_t send_timeout() const;

  // The peer's address, recorded when the connection was made.
  boost::asio::ip::tcp::endpoint remote_addr() const;

  struct Impl;

 private:
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qem_common::websocket
