#pragma once

// The WebRTC transport of a rendezvous connection: one peer connection with one
// data channel, over which whole messages travel as fragments. It does not seal:
// the data channel is encrypted by WebRTC itself, and the stream only carries a
// secured flag.
//
// A WebRTCStream is a handle: clones share the peer connection, the channels,
// the send gate, the receive state, the flags and the counters. Only a stream that
// a caller took over from `connect` closes its peer connection when dropped; the
// copies in the session cache and in the setup's hand-off release their
// references only.
//
// Threading: every operation may be called from any executor; send and receive
// wait across executors. The setup, the handlers and the closes run on the WebRTC
// I/O runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/error.hpp"

namespace qem_common::webrtc {

class PeerConnection;
class DataChannel;

inline constexpr const char* kNotConnected = "WebRTC stream is not connected";

// One immutable message whose storage several holders share.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kFragmentPayload = 60000;           // bytes per fragment
inline constexpr std::uint8_t kFragEnd = 0;
inline constexpr std::uint8_t kFragMore = 1;
inline constexpr std::uint64_t kMaxMessage = 0x3FFFFFFF;          // bytes, sender and default receiver bound
inline constexpr std::size_t kReadWindow = 65536;                // bytes per data-channel read
inline constexpr std::size_t kReadBuffer = 262144;               // bytes the read buffer is grown to

struct WebRTCConnState {
  enum class Kind { Pending, Open, Closed };
  Kind kind = Kind::Pending;
  std::string reason;  // Closed: "failed" or "closed"
  bool operator==(const WebRTCConnState&) const = default;
};

class WebRTCStream {
 public:
  struct Shared;

  // A stream with no peer connection: send and receive fail with kNotConnected.
  WebRTCStream();
  WebRTCStream(WebRTCStream&&) noexcept;
  WebRTCStream& operator=(WebRTCStream&&) noexcept;
  WebRTCStream(const WebRTCStream&) = delete;
  WebRTCStream& operator=(const WebRTCStream&) = delete;
  // Closes the peer connection when this is a taken-over stream.
  ~WebRTCStream();

  // A new handle on the same session (never closing on drop).
  WebRTCStream clone() const;

  // The body of the setup task; runs on the WebRTC I/O runtime only.
  static boost::asio::awaitable<Result<WebRTCStream>> setup(std::string endpoint, std::uint64_t timeout_ms,
                                                            bool relay_only);

  boost::asio::awaitable<Result<void>> send(SharedBytes message);
  // The next reassembled message, or nothing when the data channel has ended.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next();
  // The same, giving nothing once `deadline` has passed with no message ready; an
  // abandoned receive loses nothing (its fragments stay for the next one).
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next_until(
      std::chrono::steady_clock::time_point deadline);

  boost::asio::awaitable<Result<void>> wait_connected();
  // wait_connected bounded by `deadline`: true when connected, false when timed out.
  boost::asio::awaitable<Result<bool>> poll_connected(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Result<DataChannel>> data_channel();

  void set_secured(bool secured);
  bool secured() const;

  bool connected_to_peer() const { return shared_ != nullptr; }
  const std::string& dtls_fingerprint() const { return dtls_fingerprint_; }
  void set_dtls_fingerprint(std::string fingerprint) { dtls_fingerprint_ = std::move(fingerprint); }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  bool relay_only() const { return relay_only_; }
  const std::string& local_endpoint() const;
  std::shared_ptr<PeerConnection> peer_connection() const;
  WebRTCConnState state() const;
  std::uint64_t received_bytes() const;
  bool disconnected() const;
  std::uint64_t max_frame_size() const;
  void set_max_frame_size(std::uint64_t bytes);
  std::uint64_t pending_handoffs() const;
  bool handed_over() const;
  bool closing() const;
  // The local candidates queued so far, as JSON texts (taken out of the queue).
  std::vector<std::string> take_local_candidates();
  // Whether this handle closes its peer connection when dropped.
  bool closes_on_drop() const { return close_on_drop_; }

 private:
  friend struct SetupAccess;
  std::shared_ptr<Shared> shared_;
  std::string dtls_fingerprint_;
  std::uint64_t timeout_ms_ = 0;
  bool relay_only_ = false;
  bool close_on_drop_ = false;
  bool unconnected_secured_ = false;  // the flag of a stream without a session
};

// Opens a "webrtc://" target: answers a remote offer, or makes an offer for an
// empty endpoint (or "webrtc://" alone). The setup runs on the WebRTC I/O
// runtime and goes on when the caller stops waiting; a result nobody took is
// closed unless another caller took the same session.
boost::asio::awaitable<Result<WebRTCStream>> connect(std::string endpoint, std::uint64_t timeout_ms,
                                                     bool relay_only);

// Closes `pc` in a task of its own on the runtime (nothing when it is unavailable).
void spawn_close(std::shared_ptr<PeerConnection> pc);

// Whether the process-wide SCTP congestion-control switch is set (congestion
// control not allowed); every new-peer setup writes it from the option
// "allow-webrtc-congestion-control".
bool sctp_congestion_control_disabled();

// Number of sessions in the process-wide session cache.
std::size_t session_cache_size();

}  // namespace qem_common::webrtc
