#pragma once

// One WebRTC peer connection with its data channels, over GStreamer's webrtcbin.
// No GLib or GStreamer type shows here.
//
// Threading: every event of the stack (state changes, remote channels, channel
// open and close, candidates, operation results) is copied out of the stack's own
// thread and delivered on this connection's strand of the WebRTC I/O runtime, in
// the order the stack reported it; nothing ever blocks inside the stack's
// callbacks. Operations may be called from any thread except `close()`'s teardown,
// which runs on the runtime.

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

namespace qem_common::webrtc {

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_state_name(PeerState state);

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  // Connectivity-check retransmissions before a candidate pair fails; the
  // stack's default when unset.
  std::optional<unsigned> binding_request_limit;
};

// Send pacing: a write waits while more than this is queued in the stack.
inline constexpr std::uint64_t kSendBufferHigh = 1u << 20;        // bytes
inline constexpr std::uint64_t kSendBufferLowThreshold = 256u << 10;  // bytes
inline constexpr std::size_t kMaxChannelMessage = 65536;           // bytes, the stack's limit
// Received messages queued and not yet read; beyond this the channel fails.
inline constexpr std::uint64_t kReceiveQueueLimit = 256u << 20;  // bytes

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string label() const;
  bool ordered() const;
  // -1 when not set.
  int max_retransmits() const;
  int max_packet_lifetime() const;
  bool is_open() const;

  // Runs once on the strand when the channel opens (at once if it already is).
  void on_open(std::function<void()> handler);

  // One received message (binary or text; empty for an empty message, and an
  // empty message once the channel has closed), nothing when `deadline` passed.
  // Errors: the channel failed or its queue overflowed.
  boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read(
      std::chrono::steady_clock::time_point deadline);

  // Waits (until `deadline`) while the stack holds more than kSendBufferHigh,
  // then hands one binary message to it. Nothing when the deadline passed first.
  boost::asio::awaitable<Result<bool>> write(std::span<const std::uint8_t> message,
                                             std::chrono::steady_clock::time_point deadline);
  // A text message (for tests that speak to the channel like a browser would).
  Result<void> write_text(std::string_view text);

  std::uint64_t buffered_amount() const;
  Result<void> close();

  const void* identity() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  struct Impl;

  // Checks that every GStreamer element the stack needs is installed, then builds
  // the connection: max-bundle, no ICE-TCP, no UPnP, candidates from every IPv4
  // address and every IPv6 address but link-local ones.
  static Result<std::shared_ptr<PeerConnection>> create(const PeerConfig& config);

  // The GStreamer elements whose absence makes `create` fail.
  static Result<void> check_elements();

  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Event handlers, run on the strand. Set before negotiation starts.
  void on_state_change(std::function<void(PeerState)> handler);
  void on_data_channel(std::function<void(DataChannel)> handler);
  // Each local candidate as its "candidate:..." text; nothing at the end of gathering.
  void on_ice_candidate(std::function<void(std::optional<std::string>)> handler);

  // An ordered, fully reliable channel negotiated in band.
  Result<DataChannel> create_data_channel(const std::string& label);

  boost::asio::awaitable<Result<SessionDescription>> create_offer();
  boost::asio::awaitable<Result<SessionDescription>> create_answer();
  boost::asio::awaitable<Result<void>> set_local_description(const SessionDescription& d);
  // Candidate lines whose address is not an IP literal are dropped first (no
  // name lookups for ".local" candidates).
  boost::asio::awaitable<Result<void>> set_remote_description(const SessionDescription& d);

  // The local description with every candidate gathered so far, after waiting
  // (until `deadline`) for gathering to complete.
  boost::asio::awaitable<Result<SessionDescription>> complete_local_description(
      std::chrono::steady_clock::time_point deadline);

  // Closes the channels, lets their close reach the peer, stops the stack and
  // reports Closed to the state handler; then drops every handler. Several calls
  // are fine: later ones wait for the first.
  boost::asio::awaitable<Result<void>> close();

  PeerState state() const;

 private:
  explicit PeerConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Strips candidate lines whose connection address is not an IPv4 or IPv6 literal.
std::string drop_named_candidates(std::string_view sdp);

}  // namespace qem_common::webrtc
