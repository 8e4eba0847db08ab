#pragma once

// What the parts of a WebRTC stream share: the session record behind every
// handle, the connection-state watch, the send gate, the hand-off counters and
// the process-wide session cache. Private to src/webrtc.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qem_common/webrtc/peer_connection.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"
#include "webrtc/reassembly.hpp"
#include "webrtc/signal.hpp"

namespace qem_common::webrtc {

namespace detail {

inline constexpr std::string_view kLogTarget = "qem_common::webrtc";

// The connection state as the handlers publish it; waiters on any executor.
struct StateWatch {
  std::mutex mutex;
  WebRTCConnState value;
  int senders = 0;
  Signal changed;
};

// A sending end of the watch; the watch counts as closed once all are gone.
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<StateWatch> w) : watch_(std::move(w)) {
    std::lock_guard lock(watch_->mutex);
    ++watch_->senders;
  }
  ~WatchSender() {
    {
      std::lock_guard lock(watch_->mutex);
      --watch_->senders;
    }
    watch_->changed.notify();
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  StateWatch& watch() const { return *watch_; }

 private:
  std::shared_ptr<StateWatch> watch_;
};

void set_conn_state(const WatchSender& sender, WebRTCConnState state);
// True once open, false when `deadline` passed first; an error once closed.
boost::asio::awaitable<Result<bool>> wait_state(StateWatch& w, std::chrono::steady_clock::time_point deadline);

struct ChannelSlot {
  std::mutex mutex;
  std::optional<DataChannel> channel;  // empty: the answering side's placeholder
};

struct CandidateQueue {
  std::mutex mutex;
  std::deque<std::string> texts;
};

// One-permit semaphore whose permit may be held across waits and handed on.
struct SendGate {
  std::mutex mutex;
  std::uint32_t permits = 1;
  Signal released;

  boost::asio::awaitable<WaitResult> acquire(std::chrono::steady_clock::time_point deadline);
  void release(std::uint32_t n);
};

struct Handoff {
  std::atomic<std::uint64_t> pending_handoffs{0};
  std::atomic<bool> handed_over{false};
  std::atomic<bool> closing{false};
};

// The process-wide SCTP congestion-control switch.
std::atomic<bool>& congestion_switch();

}  // namespace detail

struct WebRTCStream::Shared {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<detail::ChannelSlot> channel_slot;
  std::shared_ptr<detail::StateWatch> state;
  std::shared_ptr<detail::CandidateQueue> candidates;
  std::mutex detached_mutex;
  std::optional<DataChannel> detached_channel;
  std::shared_ptr<detail::SendGate> send_gate = std::make_shared<detail::SendGate>();
  // Receive state: one receive at a time; the buffers outlive abandoned receives.
  std::mutex rx_mutex;
  bool rx_locked = false;
  detail::Signal rx_released;
  detail::Reassembly reassembly;
  std::atomic<bool> secured{false};
  detail::Handoff handoff;
  std::string local_endpoint;
  // The remote offer this session answers (empty when offering).
  std::string remote_offer_sdp;
  std::atomic<std::uint64_t> received_bytes{0};
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::atomic<std::uint64_t> max_frame_size{kMaxMessage};
};

// The parts of the stream that reach its private members.
struct SetupAccess {
  static WebRTCStream::Shared& shared(const WebRTCStream& s) { return *s.shared_; }
  static void set_close_on_drop(WebRTCStream& s) { s.close_on_drop_ = true; }
  static WebRTCStream make(std::shared_ptr<WebRTCStream::Shared> shared, std::string fingerprint,
                           std::uint64_t timeout_ms, bool relay_only) {
    WebRTCStream s;
    s.shared_ = std::move(shared);
    s.dtls_fingerprint_ = std::move(fingerprint);
    s.timeout_ms_ = timeout_ms;
    s.relay_only_ = relay_only;
    return s;
  }
  // A cached entry may serve a request: same relay setting, not closing, not
  // disconnected, not closed, and not already taken by a caller (a session in use
  // is never handed to a second one). It must also answer the very same remote
  // offer: the stack makes one certificate per process, so one fingerprint stands
  // for every offer of a remote process, and a local offer is always new.
  static bool usable(const WebRTCStream& s, bool relay_only, std::string_view remote_offer_sdp) {
    const auto& sh = *s.shared_;
    return s.relay_only_ == relay_only && !sh.handoff.closing.load() && !sh.disconnected->load() &&
           !sh.handoff.handed_over.load() && s.state().kind != WebRTCConnState::Kind::Closed &&
           !remote_offer_sdp.empty() && sh.remote_offer_sdp == remote_offer_sdp;
  }
};

namespace detail {

// The session cache, keyed "answer:" or "offer:" and the DTLS fingerprint.
std::string session_key(bool answering, std::string_view fingerprint);
// A cached session that answers this very remote offer, counted as handed off.
std::optional<WebRTCStream> take_cached_answer(std::string_view fingerprint, bool relay_only,
                                               std::string_view remote_offer_sdp);
// Caches a new session, counted as handed off, unless a usable one already holds
// its key: then that one is handed off instead and the new one is closed.
WebRTCStream publish_session(WebRTCStream stream, bool answering, std::string_view remote_offer_sdp);
// Forgets every session of `pc`.
void remove_sessions_of(const std::shared_ptr<PeerConnection>& pc);
// A finished setup result that no caller took.
void drop_setup_handoff(WebRTCStream stream);

}  // namespace detail

}  // namespace qem_common::webrtc
