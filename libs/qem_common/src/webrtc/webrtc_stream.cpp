// The stream record: a handle on a shared session, its flags and counters, the
// wait for the connection and the data channel it carries.

#include "qem_common/webrtc/webrtc_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qem_common/log.hpp"
#include "qem_common/webrtc/io_runtime.hpp"
#include "webrtc/stream_internal.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using detail::kLogTarget;
using detail::StateWatch;
using detail::WaitResult;
using detail::WatchSender;

// ----------------------------------------------------------------------------
// The record

WebRTCStream::WebRTCStream() = default;
// The close duty moves with the handle: the source's flag is cleared, so its destructor does not
// close the session that now belongs to the new handle.
WebRTCStream::WebRTCStream(WebRTCStream&& o) noexcept
    : shared_(std::move(o.shared_)),
      dtls_fingerprint_(std::move(o.dtls_fingerprint_)),
      timeout_ms_(o.timeout_ms_),
      relay_only_(o.relay_only_),
      close_on_drop_(std::exchange(o.close_on_drop_, false)),
      unconnected_secured_(o.unconnected_secured_) {}
WebRTCStream& WebRTCStream::operator=(WebRTCStream&& o) noexcept {
  if (this != &o) {
    // The current session moves into `old`, whose destructor closes it at the end of this block if
    // this handle had that duty. Without the self-assignment check the handle would empty itself
    // here.
    WebRTCStream old(std::move(*this));
    shared_ = std::move(o.shared_);
    dtls_fingerprint_ = std::move(o.dtls_fingerprint_);
    timeout_ms_ = o.timeout_ms_;
    relay_only_ = o.relay_only_;
    close_on_drop_ = std::exchange(o.close_on_drop_, false);
    unconnected_secured_ = o.unconnected_secured_;
  }
  return *this;
}
WebRTCStream::~WebRTCStream() {
  if (close_on_drop_ && shared_) spawn_close(shared_->peer_connection);
}

// The clone refers to the same session, so counters, flags and queued candidates are common to
// both. close_on_drop_ is not copied; the clone keeps the default.
WebRTCStream WebRTCStream::clone() const {
  WebRTCStream s;
  s.shared_ = shared_;
  s.dtls_fingerprint_ = dtls_fingerprint_;
  s.timeout_ms_ = timeout_ms_;
  s.relay_only_ = relay_only_;
  return s;
}

// With a session the flag is shared by all its handles; without one it belongs to this handle
// alone.
void WebRTCStream::set_secured(bool secured) {
  if (shared_) shared_->secured.store(secured);
  else unconnected_secured_ = secured;
}
bool WebRTCStream::secured() const { return shared_ ? shared_->secured.load() : unconnected_secured_; }

const std::string& WebRTCStream::local_endpoint() const {
  // The result is a reference, so an unconnected stream needs an empty string that outlives the
  // call.
  static const std::string none;
  return shared_ ? shared_->local_endpoint : none;
}
std::shared_ptr<PeerConnection> WebRTCStream::peer_connection() const {
  return shared_ ? shared_->peer_connection : nullptr;
}
WebRTCConnState WebRTCStream::state() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->state->mutex);
  return shared_->state->value;
}
std::uint64_t WebRTCStream::received_bytes() const { return shared_ ? shared_->received_bytes.load() : 0; }
bool WebRTCStream::disconnected() const { return shared_ && shared_->disconnected->load(); }
// Without a session this reports kMaxMessage, and set_max_frame_size() has no effect.
std::uint64_t WebRTCStream::max_frame_size() const { return shared_ ? shared_->max_frame_size.load() : kMaxMessage; }
void WebRTCStream::set_max_frame_size(std::uint64_t bytes) {
  if (shared_) shared_->max_frame_size.store(bytes);
}
std::uint64_t WebRTCStream::pending_handoffs() const {
  return shared_ ? shared_->handoff.pending_handoffs.load() : 0;
}
bool WebRTCStream::handed_over() const { return shared_ && shared_->handoff.handed_over.load(); }
bool WebRTCStream::closing() const { return shared_ && shared_->handoff.closing.load(); }

std::vector<std::string> WebRTCStream::take_local_candidates() {
  if (!shared_) return {};
  // Copying and clearing happen under one lock, so a candidate queued meanwhile is neither lost
  // nor returned twice. Handles of the same session drain the same queue.
  std::lock_guard lock(shared_->candidates->mutex);
  std::vector<std::string> out(shared_->candidates->texts.begin(), shared_->candidates->texts.end());
  shared_->candidates->texts.clear();
  return out;
}

// ----------------------------------------------------------------------------
// Connection state and channel

namespace detail {

void set_conn_state(const WatchSender& sender, WebRTCConnState state) {
  auto& w = sender.watch();
  {
    std::lock_guard lock(w.mutex);
    w.value = std::move(state);
  }
  // The value is stored before the notification. A waiter in wait_state() that wakes up therefore
  // reads the new state.
  w.changed.notify();
}

// True means open, false means the deadline passed, and an error means the wait ended without a
// usable connection. The state is looked at before the clock, so an open connection gives true
// even with a deadline already in the past.
awaitable<Result<bool>> wait_state(StateWatch& w, Clock::time_point deadline) {
  for (;;) {
    // Read before the state is checked, so a change between the check and the wait ends the wait
    // at once.
    const auto seen = w.changed.version();
    {
      std::lock_guard lock(w.mutex);
      if (w.value.kind == WebRTCConnState::Kind::Open) co_return true;
      if (w.value.kind == WebRTCConnState::Kind::Closed)
        co_return make_error("WebRTC connection closed: " + w.value.reason);
      // With no sender left nobody could report a change, and a wait without a deadline would
      // never end.
      if (w.senders == 0) co_return make_error("WebRTC connection state can no longer change");
    }
    const auto r = co_await w.changed.wait(seen, deadline);
    if (r == WaitResult::TimedOut) co_return false;
    if (r == WaitResult::Cancelled) co_return make_error("WebRTC connection wait cancelled");
  }
}

}  // namespace detail

awaitable<Result<void>> WebRTCStream::wait_connected() {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  // There is no deadline to pass, so the bool says nothing here and only the error is looked at.
  auto r = co_await detail::wait_state(*sh->state, detail::no_deadline());
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

awaitable<Result<bool>> WebRTCStream::poll_connected(Clock::time_point deadline) {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  co_return co_await detail::wait_state(*sh->state, deadline);
}

awaitable<Result<DataChannel>> WebRTCStream::data_channel() {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  {
    std::lock_guard lock(sh->detached_mutex);
    // Once a channel has been handed out it stays the session's channel. It is returned without
    // another is_open() check, so a caller learns of a later close from its reads and writes.
    if (sh->detached_channel) co_return *sh->detached_channel;
  }
  std::optional<DataChannel> channel;
  {
    std::lock_guard lock(sh->channel_slot->mutex);
    channel = sh->channel_slot->channel;
  }
  if (!channel) co_return make_error("data channel is not negotiated");
  if (!channel->is_open()) co_return make_error("data channel is not open");
  std::lock_guard lock(sh->detached_mutex);
  // The mutex was free while the slot was read, so another caller may have stored a channel
  // meanwhile. The first one stored wins and everybody gets the same.
  if (!sh->detached_channel) sh->detached_channel = channel;
  co_return *sh->detached_channel;
}

// ----------------------------------------------------------------------------
// Closing

void spawn_close(std::shared_ptr<PeerConnection> pc) {
  IoRuntime* rt = io_runtime();
  if (!rt || !pc) return;
  // The spawned coroutine owns `pc`, so the connection stays alive until close() has finished even
  // when the stream that asked for it is already gone.
  asio::co_spawn(
      rt->executor(),
      [pc = std::move(pc)]() -> awaitable<void> {
        auto r = co_await pc->close();
        if (!r) ZLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", r.error().message);
      },
      asio::detached);
}

}  // namespace qem_common::webrtc
