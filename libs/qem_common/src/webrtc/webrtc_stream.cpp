#include "qem_common/webrtc/webrtc_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qem_common/config/config.hpp"
#include "qem_common/json/writer.hpp"
#include "qem_common/log.hpp"
#include "qem_common/webrtc/endpoint.hpp"
#include "qem_common/webrtc/io_runtime.hpp"
#include "qem_common/webrtc/peer_connection.hpp"
#include "webrtc/signal.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using bytes_codec::ByteBuffer;
using Clock = std::chrono::steady_clock;
using detail::Signal;
using detail::WaitResult;

namespace {

constexpr std::string_view kLogTarget = "qem_common::webrtc";
// Connectivity checks per candidate pair when answering a remote endpoint.
constexpr unsigned kAnswerBindingRequestLimit = 74;

std::atomic<bool>& congestion_switch() {
  static auto* flag = new std::atomic<bool>(true);
  return *flag;
}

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

  awaitable<WaitResult> acquire(Clock::time_point deadline) {
    for (;;) {
      const auto seen = released.version();
      {
        std::lock_guard lock(mutex);
        if (permits > 0) {
          --permits;
          co_return WaitResult::Changed;
        }
      }
      const auto r = co_await released.wait(seen, deadline);
      if (r != WaitResult::Changed) co_return r;
    }
  }
  void release(std::uint32_t n) {
    {
      std::lock_guard lock(mutex);
      permits += n;
    }
    released.notify();
  }
};

struct Handoff {
  std::atomic<std::uint64_t> pending_handoffs{0};
  std::atomic<bool> handed_over{false};
  std::atomic<bool> closing{false};
};

// The fragments of the message being received. They are kept in blocks that
// never move once filled, so a message in progress costs its own size and the
// unfilled rest of one block: a buffer grown by doubling would hold both the old
// and the new copy at each step, twice the message near the size limit. Only a
// finished message of several blocks is put together, each block freed as soon
// as it is copied.
class Reassembly {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().free_capacity() == 0)
        blocks_.emplace_back(blocks_.empty() ? kFirstBlock : kBlock);
      ByteBuffer& block = blocks_.back();
      const std::size_t n = std::min(bytes.size(), block.free_capacity());
      std::memcpy(block.spare().data(), bytes.data(), n);
      block.commit(n);
      size_ += n;
      bytes = bytes.subspan(n);
    }
  }

  // The whole message; the reassembly is left empty.
  ByteBuffer take() {
    ByteBuffer message;
    if (blocks_.size() == 1) {
      message = std::move(blocks_.front());
    } else if (!blocks_.empty()) {
      message = ByteBuffer(size_);
      for (ByteBuffer& block : blocks_) {
        message.append(block.span());
        block = ByteBuffer();
      }
    }
    clear();
    return message;
  }

  // Drops the bytes and gives their memory back.
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  // The first block takes a message of two fragments, the usual kind, whole.
  // Every later one is as large as the allocator always maps on its own
  // (glibc's largest mapping threshold), so that a freed block goes straight
  // back to the system instead of staying in the heap beside the message put
  // together from it; its pages are taken only as they are filled.
  static constexpr std::size_t kFirstBlock = 2 * kFragmentPayload;
  static constexpr std::size_t kBlock = 32u << 20;

  std::vector<ByteBuffer> blocks_;
  std::size_t size_ = 0;
};

void set_conn_state(const WatchSender& sender, WebRTCConnState state) {
  auto& w = sender.watch();
  {
    std::lock_guard lock(w.mutex);
    w.value = std::move(state);
  }
  w.changed.notify();
}

}  // namespace

struct WebRTCStream::Shared {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<ChannelSlot> channel_slot;
  std::shared_ptr<StateWatch> state;
  std::shared_ptr<CandidateQueue> candidates;
  std::mutex detached_mutex;
  std::optional<DataChannel> detached_channel;
  std::shared_ptr<SendGate> send_gate = std::make_shared<SendGate>();
  // Receive state: one receive at a time; the buffers outlive abandoned receives.
  std::mutex rx_mutex;
  bool rx_locked = false;
  Signal rx_released;
  Reassembly reassembly;
  std::atomic<bool> secured{false};
  Handoff handoff;
  std::string local_endpoint;
  // The remote offer this session answers (empty when offering).
  std::string remote_offer_sdp;
  std::atomic<std::uint64_t> received_bytes{0};
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::atomic<std::uint64_t> max_frame_size{kMaxMessage};
};

// ----------------------------------------------------------------------------
// Session cache

namespace {

struct SessionCache {
  std::mutex mutex;
  std::map<std::string, WebRTCStream> sessions;
};

SessionCache& session_cache() {
  static auto* cache = new SessionCache;
  return *cache;
}

}  // namespace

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

std::size_t session_cache_size() {
  auto& cache = session_cache();
  std::lock_guard lock(cache.mutex);
  return cache.sessions.size();
}

bool sctp_congestion_control_disabled() { return congestion_switch().load(); }

// ----------------------------------------------------------------------------
// Closing

void spawn_close(std::shared_ptr<PeerConnection> pc) {
  IoRuntime* rt = io_runtime();
  if (!rt || !pc) return;
  asio::co_spawn(
      rt->executor(),
      [pc = std::move(pc)]() -> awaitable<void> {
        auto r = co_await pc->close();
        if (!r) ZLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", r.error().message);
      },
      asio::detached);
}

namespace {

void spawn_close_release_gate(std::shared_ptr<PeerConnection> pc, std::shared_ptr<SendGate> gate,
                              std::uint32_t permits) {
  IoRuntime* rt = io_runtime();
  if (!rt) {
    if (permits != 0) gate->release(permits);
    return;
  }
  asio::co_spawn(
      rt->executor(),
      [pc = std::move(pc), gate = std::move(gate), permits]() -> awaitable<void> {
        auto r = co_await pc->close();
        if (!r) ZLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", r.error().message);
        if (permits != 0) gate->release(permits);
      },
      asio::detached);
}

awaitable<void> close_abandoned_peer(WebRTCStream stream) {
  auto& sh = SetupAccess::shared(stream);
  {
    auto& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    if (sh.handoff.pending_handoffs.load() != 0 || sh.handoff.handed_over.load()) co_return;
    sh.handoff.closing.store(true);
  }
  auto r = co_await sh.peer_connection->close();
  if (!r) ZLOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", r.error().message);
}

// A finished setup result that no caller took.
void drop_setup_handoff(WebRTCStream stream) {
  auto& sh = SetupAccess::shared(stream);
  const auto before = sh.handoff.pending_handoffs.fetch_sub(1);
  if (before == 1 && !sh.handoff.handed_over.load()) {
    if (IoRuntime* rt = io_runtime()) asio::co_spawn(rt->executor(), close_abandoned_peer(stream.clone()), asio::detached);
  }
}

// Where the setup task leaves its result for the caller.
struct HandoffCell {
  std::mutex mutex;
  std::optional<Result<WebRTCStream>> result;
  bool taken = false;
  Signal done;
  ~HandoffCell() {
    if (result && *result && !taken) drop_setup_handoff(std::move(**result));
  }
};

// ----------------------------------------------------------------------------
// Handlers

void on_state_change(PeerState state, const std::shared_ptr<ChannelSlot>& slot, const WatchSender& sender,
                     const std::weak_ptr<PeerConnection>& weak_pc, const std::shared_ptr<std::atomic<bool>>& disconnected) {
  const auto name = peer_state_name(state);
  ZLOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", name);
  if (state == PeerState::Disconnected) disconnected->store(true);
  if (state == PeerState::Connected) disconnected->store(false);
  if (state != PeerState::Failed && state != PeerState::Closed) return;
  set_conn_state(sender, WebRTCConnState{WebRTCConnState::Kind::Closed, std::string(name)});
  ZLOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", name);
  std::optional<DataChannel> channel;
  {
    std::lock_guard lock(slot->mutex);
    channel = slot->channel;
  }
  if (channel) (void)channel->close();
  ZLOG_DEBUG(kLogTarget, "WebRTC session stream closed");
  auto pc = weak_pc.lock();
  if (!pc) return;
  pc->on_ice_candidate([](std::optional<std::string>) {});  // the no-op candidate handler
  std::vector<WebRTCStream> removed;  // dropped after the lock: they may hold the last references
  {
    auto& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    std::vector<std::string> keys;
    for (auto& [key, s] : cache.sessions)
      if (s.peer_connection() == pc) keys.push_back(key);
    for (const auto& key : keys) {
      removed.push_back(std::move(cache.sessions.at(key)));
      cache.sessions.erase(key);
    }
    for (const auto& key : keys) ZLOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", key);
  }
}

void on_remote_data_channel(DataChannel channel, const std::shared_ptr<WatchSender>& sender,
                            const std::shared_ptr<ChannelSlot>& slot,
                            const std::shared_ptr<std::atomic<bool>>& accepted) {
  const std::string label = channel.label();
  const bool suitable = channel.ordered() && channel.max_retransmits() < 0 && channel.max_packet_lifetime() < 0;
  if (suitable) {
    if (!accepted->exchange(true)) {
      ZLOG_DEBUG(kLogTarget, "Remote data channel {} ready", label);
      {
        std::lock_guard lock(slot->mutex);
        slot->channel = channel;
      }
      channel.on_open([sender] { set_conn_state(*sender, WebRTCConnState{WebRTCConnState::Kind::Open, ""}); });
      return;
    }
    ZLOG_WARN(kLogTarget, "Ignoring extra WebRTC data channel {}", label);
  } else {
    ZLOG_WARN(kLogTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
  }
  channel.on_open([channel]() mutable {
    if (auto r = channel.close(); !r)
      ZLOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}", r.error().message);
  });
}

std::string candidate_json(std::string_view candidate) {
  json::Output out(candidate.size() + 80);
  auto obj = json::ObjectWriter::open(out);
  std::string text = candidate.starts_with("candidate:") ? std::string(candidate) : "candidate:" + std::string(candidate);
  json::write_string(obj.key("candidate"), text);
  json::write_string(obj.key("sdpMid"), "");
  json::write_u64(obj.key("sdpMLineIndex"), 0);
  json::write_null(obj.key("usernameFragment"));
  obj.close();
  return std::string(out.view());
}

}  // namespace

// ----------------------------------------------------------------------------
// The record

WebRTCStream::WebRTCStream() = default;
WebRTCStream::WebRTCStream(WebRTCStream&& o) noexcept
    : shared_(std::move(o.shared_)),
      dtls_fingerprint_(std::move(o.dtls_fingerprint_)),
      timeout_ms_(o.timeout_ms_),
      relay_only_(o.relay_only_),
      close_on_drop_(std::exchange(o.close_on_drop_, false)),
      unconnected_secured_(o.unconnected_secured_) {}
WebRTCStream& WebRTCStream::operator=(WebRTCStream&& o) noexcept {
  if (this != &o) {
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

WebRTCStream WebRTCStream::clone() const {
  WebRTCStream s;
  s.shared_ = shared_;
  s.dtls_fingerprint_ = dtls_fingerprint_;
  s.timeout_ms_ = timeout_ms_;
  s.relay_only_ = relay_only_;
  return s;
}

void WebRTCStream::set_secured(bool secured) {
  if (shared_) shared_->secured.store(secured);
  else unconnected_secured_ = secured;
}
bool WebRTCStream::secured() const { return shared_ ? shared_->secured.load() : unconnected_secured_; }

const std::string& WebRTCStream::local_endpoint() const {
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
  std::lock_guard lock(shared_->candidates->mutex);
  std::vector<std::string> out(shared_->candidates->texts.begin(), shared_->candidates->texts.end());
  shared_->candidates->texts.clear();
  return out;
}

// ----------------------------------------------------------------------------
// Connection wait and channel

namespace {

awaitable<Result<bool>> wait_state(StateWatch& w, Clock::time_point deadline) {
  for (;;) {
    const auto seen = w.changed.version();
    {
      std::lock_guard lock(w.mutex);
      if (w.value.kind == WebRTCConnState::Kind::Open) co_return true;
      if (w.value.kind == WebRTCConnState::Kind::Closed)
        co_return make_error("WebRTC connection closed: " + w.value.reason);
      if (w.senders == 0) co_return make_error("WebRTC connection state can no longer change");
    }
    const auto r = co_await w.changed.wait(seen, deadline);
    if (r == WaitResult::TimedOut) co_return false;
    if (r == WaitResult::Cancelled) co_return make_error("WebRTC connection wait cancelled");
  }
}

}  // namespace

awaitable<Result<void>> WebRTCStream::wait_connected() {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  auto r = co_await wait_state(*sh->state, detail::no_deadline());
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

awaitable<Result<bool>> WebRTCStream::poll_connected(Clock::time_point deadline) {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  co_return co_await wait_state(*sh->state, deadline);
}

awaitable<Result<DataChannel>> WebRTCStream::data_channel() {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  {
    std::lock_guard lock(sh->detached_mutex);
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
  if (!sh->detached_channel) sh->detached_channel = channel;
  co_return *sh->detached_channel;
}

// ----------------------------------------------------------------------------
// Send

namespace {

// Writes the fragments of one message; `close_needed` is set when a write fails
// after part of the message went out. Nothing (false) when `deadline` passed.
awaitable<Result<bool>> send_fragments(WebRTCStream& stream, const std::vector<std::uint8_t>& message,
                                       bool& close_needed, Clock::time_point deadline) {
  if (message.size() > kMaxMessage) co_return make_error(ErrorKind::InvalidInput, "Overflow");
  auto& sh = SetupAccess::shared(stream);
  auto up = co_await wait_state(*sh.state, deadline);
  if (!up) co_return std::unexpected(up.error());
  if (!*up) co_return false;
  auto channel = co_await stream.data_channel();
  if (!channel) co_return std::unexpected(channel.error());
  std::size_t offset = 0;
  bool written = false;
  do {
    const std::size_t n = std::min(kFragmentPayload, message.size() - offset);
    const bool last = offset + n == message.size();
    std::vector<std::uint8_t> fragment;
    fragment.reserve(n + 1);
    fragment.push_back(last ? kFragEnd : kFragMore);
    fragment.insert(fragment.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                    message.begin() + static_cast<std::ptrdiff_t>(offset + n));
    auto r = co_await channel->write(fragment, deadline);
    if (!r) {
      close_needed = written;
      co_return std::unexpected(r.error());
    }
    if (!*r) co_return false;
    written = true;
    offset += n;
  } while (offset < message.size());
  co_return true;
}

}  // namespace

awaitable<Result<void>> WebRTCStream::send(SharedBytes message) {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  static const std::vector<std::uint8_t> kEmpty;
  const auto& bytes = message ? *message : kEmpty;
  const std::uint64_t t = timeout_ms_;
  auto phase_deadline = [t] { return t == 0 ? detail::no_deadline() : Clock::now() + std::chrono::milliseconds(t); };

  if (t > 0) {
    auto up = co_await wait_state(*sh->state, phase_deadline());
    if (!up) co_return std::unexpected(up.error());
    if (!*up) co_return make_error(ErrorKind::TimedOut, "WebRTC connect timeout");
  }
  const auto gate = co_await sh->send_gate->acquire(phase_deadline());
  if (gate == WaitResult::TimedOut) co_return make_error(ErrorKind::TimedOut, "WebRTC send gate timeout");
  if (gate == WaitResult::Cancelled)
    co_return make_error(ErrorKind::BrokenPipe, "WebRTC send gate closed: wait cancelled");

  bool close_needed = false;
  auto r = co_await send_fragments(*this, bytes, close_needed, phase_deadline());
  if (r && !*r) {
    // Part of the message may be on the wire: the channel is unusable now, and
    // the gate stays held until the connection is closed.
    spawn_close_release_gate(sh->peer_connection, sh->send_gate, 1);
    co_return make_error(ErrorKind::TimedOut, "WebRTC send timeout");
  }
  if (close_needed) spawn_close_release_gate(sh->peer_connection, sh->send_gate, 1);
  else sh->send_gate->release(1);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

// ----------------------------------------------------------------------------
// Receive

awaitable<Result<std::optional<ByteBuffer>>> WebRTCStream::next() { co_return co_await next_until(detail::no_deadline()); }

awaitable<Result<std::optional<ByteBuffer>>> WebRTCStream::next_until(Clock::time_point deadline) {
  if (!shared_) co_return make_error(kNotConnected);
  auto sh = shared_;
  auto up = co_await wait_state(*sh->state, deadline);
  if (!up) {
    spawn_close(sh->peer_connection);
    co_return make_error(ErrorKind::Other, up.error().message);
  }
  if (!*up) co_return std::nullopt;
  auto channel = co_await data_channel();
  if (!channel) {
    spawn_close(sh->peer_connection);
    co_return make_error(ErrorKind::Other, channel.error().message);
  }
  // One receive at a time; the lock may be held across waits.
  for (;;) {
    const auto seen = sh->rx_released.version();
    {
      std::lock_guard lock(sh->rx_mutex);
      if (!sh->rx_locked) {
        sh->rx_locked = true;
        break;
      }
    }
    const auto r = co_await sh->rx_released.wait(seen, deadline);
    if (r == WaitResult::TimedOut) co_return std::nullopt;
    if (r == WaitResult::Cancelled) co_return make_error("WebRTC receive cancelled");
  }
  struct Unlock {
    Shared* sh;
    ~Unlock() {
      {
        std::lock_guard lock(sh->rx_mutex);
        sh->rx_locked = false;
      }
      sh->rx_released.notify();
    }
  } unlock{sh.get()};

  auto fail = [&](ErrorKind kind, std::string text) -> Result<std::optional<ByteBuffer>> {
    sh->reassembly.clear();
    spawn_close(sh->peer_connection);
    return make_error(kind, std::move(text));
  };
  for (;;) {
    auto read = co_await channel->read(deadline);
    if (!read) co_return fail(ErrorKind::Other, "data channel read error: " + read.error().message);
    if (!*read) co_return std::nullopt;  // deadline: the fragments so far stay
    const auto& fragment = **read;
    const std::size_t n = fragment.size();
    sh->received_bytes.fetch_add(n);
    if (n == 0) {
      ZLOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
      sh->reassembly.clear();
      spawn_close(sh->peer_connection);
      co_return std::nullopt;
    }
    if (n > kReadWindow) co_return fail(ErrorKind::Other, "data channel read error: message larger than the read window");
    const std::uint8_t header = fragment[0];
    if (header != kFragEnd && header != kFragMore)
      co_return fail(ErrorKind::InvalidData,
                     "WebRTC fragment header " + std::to_string(header) + " is neither FRAG_END nor FRAG_MORE");
    if (header == kFragMore && n == 1)
      co_return fail(ErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload");
    if (sh->reassembly.size() + (n - 1) > sh->max_frame_size.load())
      co_return fail(ErrorKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size");
    const std::span<const std::uint8_t> payload(fragment.data() + 1, n - 1);
    if (header == kFragMore) {
      sh->reassembly.append(payload);
      continue;
    }
    if (sh->reassembly.empty()) co_return std::optional(ByteBuffer(payload));
    sh->reassembly.append(payload);
    ByteBuffer message = sh->reassembly.take();
    co_return std::optional(std::move(message));
  }
}

// ----------------------------------------------------------------------------
// Setup

awaitable<Result<WebRTCStream>> WebRTCStream::setup(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
  ZLOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  std::optional<SessionDescription> remote;
  std::string fingerprint;
  if (!endpoint.empty()) {
    auto json = decode_endpoint(endpoint);
    if (!json) co_return std::unexpected(json.error());
    if (!json->empty()) {
      auto d = parse_session_description(*json);
      if (!d) co_return std::unexpected(d.error());
      auto fp = sdp_fingerprint(d->sdp);
      if (!fp) co_return std::unexpected(fp.error());
      remote = std::move(*d);
      fingerprint = std::move(*fp);
    }
  }
  const bool answering = remote.has_value();
  auto& cache = session_cache();

  if (answering) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.sessions.find("answer:" + fingerprint);
    if (it != cache.sessions.end()) {
      if (SetupAccess::usable(it->second, relay_only, remote->sdp)) {
        WebRTCStream s = it->second.clone();
        SetupAccess::shared(s).handoff.pending_handoffs.fetch_add(1);
        ZLOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
        co_return s;
      }
      ZLOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})", it->second.relay_only(),
                 relay_only);
    }
  }

  congestion_switch().store(config::Config2::get_option("allow-webrtc-congestion-control") != "Y");
  PeerConfig config;
  config.ice_servers = parse_ice_servers(config::Config2::get_option("ice-servers"));
  config.relay_only = relay_only;
  if (!endpoint.empty()) config.binding_request_limit = kAnswerBindingRequestLimit;

  auto watch = std::make_shared<StateWatch>();
  auto candidates = std::make_shared<CandidateQueue>();
  auto created = PeerConnection::create(config);
  if (!created) co_return std::unexpected(created.error());
  std::shared_ptr<PeerConnection> pc = std::move(*created);

  // Local candidates: queued as JSON until gathering ends or the session closes.
  {
    auto sender = std::make_shared<std::weak_ptr<CandidateQueue>>(candidates);
    pc->on_ice_candidate([sender](std::optional<std::string> candidate) {
      if (!candidate) {
        sender->reset();
        return;
      }
      auto queue = sender->lock();
      if (!queue) return;
      std::lock_guard lock(queue->mutex);
      queue->texts.push_back(candidate_json(*candidate));
    });
  }

  std::optional<DataChannel> initial;
  if (!answering) {
    auto ch = pc->create_data_channel("bootstrap");
    if (!ch) {
      (void)co_await pc->close();
      co_return std::unexpected(ch.error());
    }
    auto sender = std::make_shared<WatchSender>(watch);
    ch->on_open([sender] {
      ZLOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
      set_conn_state(*sender, WebRTCConnState{WebRTCConnState::Kind::Open, ""});
    });
    initial = *ch;
  }
  auto slot = std::make_shared<ChannelSlot>();
  slot->channel = initial;
  if (answering) {
    auto sender = std::make_shared<WatchSender>(watch);
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    pc->on_data_channel([sender, slot, accepted](DataChannel ch) {
      on_remote_data_channel(std::move(ch), sender, slot, accepted);
    });
  }
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  {
    auto sender = std::make_shared<WatchSender>(watch);
    std::weak_ptr<PeerConnection> weak = pc;
    pc->on_state_change([slot, sender, weak, disconnected](PeerState s) {
      on_state_change(s, slot, *sender, weak, disconnected);
    });
  }

  // Negotiate. The endpoint carries no candidate lines, so it is made from the
  // description as created, without waiting for gathering.
  auto negotiate = [&]() -> awaitable<Result<std::string>> {
    if (!answering) {
      auto offer = co_await pc->create_offer();
      if (!offer) co_return std::unexpected(offer.error());
      auto text = encode_endpoint(*offer, relay_only);
      if (!text) co_return std::unexpected(text.error());
      auto set = co_await pc->set_local_description(*offer);
      if (!set) co_return std::unexpected(set.error());
      ZLOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(), text->size());
      auto fp = sdp_fingerprint(offer->sdp);
      if (!fp) co_return std::unexpected(fp.error());
      fingerprint = *fp;
      ZLOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", fingerprint);
      co_return *text;
    }
    auto set_remote = co_await pc->set_remote_description(*remote);
    if (!set_remote) co_return std::unexpected(set_remote.error());
    auto answer = co_await pc->create_answer();
    if (!answer) co_return std::unexpected(answer.error());
    auto text = encode_endpoint(*answer, relay_only);
    if (!text) co_return std::unexpected(text.error());
    auto set = co_await pc->set_local_description(*answer);
    if (!set) co_return std::unexpected(set.error());
    ZLOG_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", remote->sdp.size(),
               text->size());
    auto fp = sdp_fingerprint(remote->sdp);
    if (!fp) co_return std::unexpected(fp.error());
    fingerprint = *fp;
    ZLOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", fingerprint);
    co_return *text;
  };
  auto local_endpoint = co_await negotiate();
  if (!local_endpoint) {
    (void)co_await pc->close();
    co_return std::unexpected(local_endpoint.error());
  }
  if (local_endpoint->size() > kWebRTCUdpBudget)
    ZLOG_WARN(kLogTarget, "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
              local_endpoint->size(), kWebRTCUdpBudget);

  auto shared = std::make_shared<Shared>();
  shared->peer_connection = pc;
  shared->channel_slot = slot;
  shared->state = watch;
  shared->candidates = candidates;
  shared->local_endpoint = std::move(*local_endpoint);
  if (answering) shared->remote_offer_sdp = remote->sdp;
  shared->disconnected = disconnected;
  WebRTCStream stream = SetupAccess::make(std::move(shared), fingerprint, timeout_ms, relay_only);

  const std::string key = std::string(answering ? "answer" : "offer") + ":" + fingerprint;
  std::optional<WebRTCStream> winner;
  std::vector<WebRTCStream> replaced;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.sessions.find(key);
    if (it != cache.sessions.end() &&
        SetupAccess::usable(it->second, relay_only, answering ? std::string_view(remote->sdp) : std::string_view())) {
      winner = it->second.clone();
      SetupAccess::shared(*winner).handoff.pending_handoffs.fetch_add(1);
    } else {
      if (it != cache.sessions.end()) {
        replaced.push_back(std::move(it->second));
        cache.sessions.erase(it);
      }
      cache.sessions.emplace(key, stream.clone());
      SetupAccess::shared(stream).handoff.pending_handoffs.fetch_add(1);
    }
  }
  if (winner) {
    spawn_close(pc);
    co_return std::move(*winner);
  }
  co_return stream;
}

// ----------------------------------------------------------------------------
// Connect entry

awaitable<Result<WebRTCStream>> connect(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
  IoRuntime* rt = io_runtime();
  if (!rt) co_return make_error("WebRTC I/O runtime unavailable");
  auto cell = std::make_shared<HandoffCell>();
  asio::co_spawn(
      rt->executor(),
      [cell, endpoint = std::move(endpoint), timeout_ms, relay_only]() -> awaitable<void> {
        auto r = co_await WebRTCStream::setup(endpoint, timeout_ms, relay_only);
        {
          std::lock_guard lock(cell->mutex);
          cell->result = std::move(r);
        }
        cell->done.notify();
      },
      [cell](std::exception_ptr e) {
        if (!e) return;
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
        }
        {
          std::lock_guard lock(cell->mutex);
          if (!cell->result) cell->result = make_error("WebRTC setup task failed: " + what);
        }
        cell->done.notify();
      });

  for (;;) {
    const auto seen = cell->done.version();
    {
      std::lock_guard lock(cell->mutex);
      if (cell->result) break;
    }
    if (co_await cell->done.wait(seen, detail::no_deadline()) == WaitResult::Cancelled)
      co_return make_error("WebRTC setup wait cancelled");
  }
  std::lock_guard lock(cell->mutex);
  if (!*cell->result) co_return std::unexpected(cell->result->error());
  WebRTCStream stream = std::move(**cell->result);
  cell->taken = true;
  auto& sh = SetupAccess::shared(stream);
  const bool already = sh.handoff.handed_over.exchange(true);
  sh.handoff.pending_handoffs.fetch_sub(1);
  // A session another caller holds is never shared: its messages and its close
  // belong to that caller.
  if (already) co_return make_error("WebRTC session is already in use by another caller");
  SetupAccess::set_close_on_drop(stream);
  co_return stream;
}

}  // namespace qem_common::webrtc
