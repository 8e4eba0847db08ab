#pragma once

// The WebSocket transport of a rendezvous connection: one client WebSocket
// connection, an optional seal state, a send time-out and the peer's address.
//
// Only the shape that `qem_common::stream::Stream` relies on is here so far; the
// WebSocket connector fills in the connection itself (and its `connect`). Until
// then a WsStream is never connected: send and receive fail with
// "WebSocket stream is not connected".
//
// Threading: one task at a time, as every transport of a Stream.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/error.hpp"
#include "qem_common/tcp/seal_state.hpp"

namespace qem_common::websocket {

inline constexpr const char* kNotConnected = "WebSocket stream is not connected";

class WsStream {
 public:
  WsStream();
  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;
  ~WsStream();

  // Seals (when a key is installed) and sends one binary message.
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> bytes);
  // The next binary message's payload (opened when sealed), or nothing at the end.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next();
  // The same, giving nothing once `deadline` has passed with no message ready; an
  // abandoned receive must lose nothing.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next_until(
      std::chrono::steady_clock::time_point deadline);

  // Installs or removes the seal state; the keys of the one replaced are wiped.
  void set_seal_state(std::optional<tcp::SealState> state);
  const std::optional<tcp::SealState>& seal_state() const;

  // The peer's address, recorded when the connection was made.
  boost::asio::ip::tcp::endpoint remote_addr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qem_common::websocket
