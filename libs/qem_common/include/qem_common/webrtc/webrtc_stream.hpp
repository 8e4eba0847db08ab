#pragma once

// The WebRTC transport of a rendezvous connection: a peer connection with one data
// channel, a send gate and a time-out. It does not seal: the data channel is
// encrypted by WebRTC itself, and the stream only carries a secured flag.
//
// Only the shape that `qem_common::stream::Stream` relies on is here so far; the
// WebRTC stream fills in the peer connection, its runtime and its closing. Until
// then a WebRTCStream is never connected: send and receive fail with
// "WebRTC stream is not connected".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/error.hpp"

namespace qem_common::webrtc {

inline constexpr const char* kNotConnected = "WebRTC stream is not connected";

// One immutable message whose storage several holders share.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class WebRTCStream {
 public:
  WebRTCStream();
  WebRTCStream(WebRTCStream&&) noexcept;
  WebRTCStream& operator=(WebRTCStream&&) noexcept;
  WebRTCStream(const WebRTCStream&) = delete;
  WebRTCStream& operator=(const WebRTCStream&) = delete;
  ~WebRTCStream();

  boost::asio::awaitable<Result<void>> send(SharedBytes message);
  // The next reassembled message, or nothing when the data channel has ended.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next();
  // The same, giving nothing once `deadline` has passed with no message ready; an
  // abandoned receive must lose nothing.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next_until(
      std::chrono::steady_clock::time_point deadline);

  void set_secured(bool secured);
  bool secured() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qem_common::webrtc
