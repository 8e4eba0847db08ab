#pragma once

// The WebRTC area's table into the network stacks module (qem_common/stacks.hpp):
// what of the peer connection and the SDP parser needs GStreamer lives in the
// module, behind the two interfaces below and the functions of `WebRtcStack`.
// Everything else of the area (the endpoint texts, the ICE servers, the stream
// over the channels) stays in the program.
//
// The interfaces are the `Impl`s of the public classes: their methods are
// defined in the program and forward to these. Each method keeps the contract
// its public counterpart states in qem_common/webrtc/peer_connection.hpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qem_common/error.hpp"
#include "qem_common/webrtc/endpoint.hpp"
#include "qem_common/webrtc/peer_connection.hpp"

namespace qem_common::webrtc {

struct DataChannel::Impl {
  virtual ~Impl() = default;

  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual int max_retransmits() const = 0;
  virtual int max_packet_lifetime() const = 0;
  virtual bool is_open() const = 0;
  virtual void on_open(std::function<void()> handler) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read(
      std::chrono::steady_clock::time_point deadline) = 0;
  virtual boost::asio::awaitable<Result<bool>> write(std::span<const std::uint8_t> message,
                                                     std::chrono::steady_clock::time_point deadline) = 0;
  virtual Result<void> write_text(std::string_view text) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  virtual Result<void> close() = 0;
};

struct PeerConnection::Impl {
  virtual ~Impl() = default;

  // Once, by `PeerConnection::create`, with the connection that owns this one:
  // the stack's events reach the handlers from now on, each posted only while
  // `owner` lives, and the stack starts. An error leaves nothing running once
  // the connection is dropped.
  virtual Result<void> start(std::weak_ptr<PeerConnection> owner) = 0;

  virtual void on_state_change(std::function<void(PeerState)> handler) = 0;
  virtual void on_data_channel(std::function<void(DataChannel)> handler) = 0;
  virtual void on_ice_candidate(std::function<void(std::optional<std::string>)> handler) = 0;
  virtual Result<DataChannel> create_data_channel(const std::string& label) = 0;
  // The operations keep their connection alive while they run.
  virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  virtual boost::asio::awaitable<Result<void>> set_local_description(const SessionDescription& d) = 0;
  virtual boost::asio::awaitable<Result<void>> set_remote_description(const SessionDescription& d) = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> complete_local_description(
      std::chrono::steady_clock::time_point deadline) = 0;
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  virtual PeerState state() const = 0;
};

struct WebRtcStack {
  // `PeerConnection::check_elements`.
  Result<void> (*check_elements)();
  // The stack of one connection, configured and not yet started (`start`).
  Result<std::unique_ptr<PeerConnection::Impl>> (*create_peer)(const PeerConfig& config);
  // `sdp_fingerprint`.
  Result<std::string> (*sdp_fingerprint)(std::string_view sdp);
};

inline constexpr const char* kWebRtcStackSymbol = "zandorix_webrtc_stack";

// The program's way to the table: the module opened on first use, and the
// loader's error for every later caller when it cannot be.
Result<const WebRtcStack*> webrtc_stack();

}  // namespace qem_common::webrtc
