// The peer connection and its data channels over GStreamer's webrtcbin: the
// module's half of qem_common/webrtc/peer_connection.hpp.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qem_common/log.hpp"
#include "qem_common/webrtc/io_runtime.hpp"
#include "webrtc/gst_holder.hpp"
#include "webrtc/gst_webrtc.hpp"
#include "webrtc/signal.hpp"

namespace qem_common::webrtc::stack {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using detail::GBytesPtr;
using detail::GCharPtr;
using detail::GErrorPtr;
using detail::GObjectPtr;
using detail::GstIteratorPtr;
using detail::GstObjectPtr;
using detail::GstPromisePtr;
using detail::GstStructurePtr;
using detail::IfAddrsPtr;
using detail::SessionDescriptionPtr;
using detail::ValueUnset;

namespace {

constexpr std::string_view kLogTarget = "qem_common::webrtc";
// After closing the channels, time for their stream reset to reach the peer
// before the stack is stopped (stopping at once loses it).
constexpr auto kCloseLinger = std::chrono::milliseconds(300);
// Fallback poll of the send pacing, beside the stack's low-water event.
constexpr auto kSendPoll = std::chrono::milliseconds(20);

using Strand = asio::strand<asio::io_context::executor_type>;

// What must be installed for a working stack; a missing one otherwise shows up
// only as CRITICAL warnings and a pipeline that never connects.
constexpr const char* kElements[] = {"webrtcbin", "nicesrc",  "nicesink", "dtlssrtpenc", "dtlssrtpdec",
                                     "srtpenc",   "sctpenc",  "sctpdec",  "rtpbin",      "rtpstorage",
                                     "appsrc",    "appsink",  "queue"};

// Initialises GStreamer once for the process. A failure is kept in the static text and returned to
// every later caller; there is no second try. The text is written only inside call_once, so a
// caller that gets past it can read it without a lock.
Result<void> init_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* raw = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &raw);
    const GErrorPtr err(raw);
    if (!ok) failure = std::string("GStreamer could not be initialised: ") + (err ? err->message : "unknown");
  });
  if (!failure.empty()) return make_error(failure);
  return {};
}

// Takes ownership of the error and frees it on return, so the caller must not use it again. A null
// error, or one without a message, gives the fallback text.
std::string take_error(GError* raw, std::string_view fallback) {
  const GErrorPtr err(raw);
  if (!err) return std::string(fallback);
  return err->message ? err->message : std::string(fallback);
}

// Setting or reading a property that does not exist makes GLib log a warning, so properties that
// depend on the installed plugins are probed with this first.
bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Typed property reads: g_object_get is not type-checked.
gint get_int(gpointer object, const char* name) {
  // An object without the property leaves v untouched, so the caller gets -1. Enum properties such
  // as ready-state are read here too, since GObject passes them as int.
  gint v = -1;
  g_object_get(object, name, &v, nullptr);
  return v;
}
gboolean get_bool(gpointer object, const char* name) {
  gboolean v = FALSE;
  g_object_get(object, name, &v, nullptr);
  return v;
}
guint64 get_u64(gpointer object, const char* name) {
  guint64 v = 0;
  g_object_get(object, name, &v, nullptr);
  return v;
}

GstWebRTCSDPType to_gst(SdpType t) {
  switch (t) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    // The stack has no value for this, so an unspecified type is passed on as an offer.
    case SdpType::Unspecified: break;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SdpType from_gst(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER: return SdpType::Offer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return SdpType::Pranswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER: return SdpType::Answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return SdpType::Rollback;
  }
  return SdpType::Unspecified;
}

PeerState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::Unspecified;
}

// The description stays the caller's; only its text is copied out. A missing description or SDP is
// an error, while a failed conversion to text gives an empty SDP.
Result<SessionDescription> description_of(const GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return make_error("the WebRTC stack gave no session description");
  const GCharPtr text(gst_sdp_message_as_text(d->sdp));
  return SessionDescription{from_gst(d->type), text ? text.get() : ""};
}

// The result of one promise of the stack, read inside its change callback and
// handed to the waiting coroutine. Destroyed unanswered, it reports an error,
// so no waiter is left hanging when the stack drops the promise. The answer comes
// on one of the stack's threads and the last reference may go on another.
struct PromiseContext {
  std::function<void(Result<const GstStructure*>)> deliver;
  // Set before any delivery, so the destructor does not answer a second time. It is atomic because
  // the answer and the destruction may happen on different threads.
  std::atomic<bool> delivered{false};
  ~PromiseContext() {
    if (!delivered.load()) deliver(make_error("WebRTC operation was abandoned by the stack"));
  }
  static void changed(GstPromise* promise, gpointer data) {
    auto* self = static_cast<PromiseContext*>(data);
    self->delivered.store(true);
    // Inside the change callback the promise has already left its pending state, so this returns
    // at once and only tells a reply from an interrupted or expired promise.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
      self->deliver(make_error("WebRTC operation was interrupted"));
      return;
    }
    // The reply belongs to the promise and must be read before this callback returns. It may be
    // null without an error, and is then delivered as a success that carries nothing.
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      // The structure gives out a copy of the error, which take_error frees.
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      self->deliver(make_error(take_error(err, "WebRTC operation failed")));
      return;
    }
    self->deliver(reply);
  }
  static void destroy(gpointer data) { delete static_cast<PromiseContext*>(data); }
};

// Runs `start` with a callback that may be called from any thread, and resumes
// the coroutine with its value on the coroutine's own executor.
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        using Handler = decltype(handler);
        // The handler can only be moved, while the callback ends up in a std::function, which must
        // be copyable. The shared slot lets all copies refer to the one handler.
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([slot, ex](T value) mutable {
          // Posting, rather than calling, keeps the coroutine from resuming on a stack thread, or
          // inside start itself when the answer comes before start has returned.
          asio::post(ex, [slot, value = std::move(value)]() mutable {
            // A second call finds the slot empty and does nothing, so the coroutine resumes at
            // most once. The handler is moved out and the slot cleared before it runs, so no copy
            // of the callback keeps it.
            if (!*slot) return;
            Handler h = std::move(**slot);
            slot->reset();
            std::move(h)(std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

// Lists the host's IPv4 and IPv6 addresses as text, each once, for create_peer to give to the ICE
// agent. When the interfaces cannot be read the list is empty, which is not treated as an error.
std::vector<std::string> local_addresses() {
  std::vector<std::string> out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  const IfAddrsPtr list(raw);
  for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // The mask keeps the top two bits of the second byte: febf::1 gives 0xBF & 0xC0 = 0x80 and
      // is skipped, fec0::1 gives 0xC0 and stays.
      const auto& in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // fe80::/10 is link-local: never a useful candidate.
      if (in6.s6_addr[0] == 0xFE && (in6.s6_addr[1] & 0xC0) == 0x80) continue;
      inet_ntop(AF_INET6, &in6, text, sizeof text);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

// Without consent freshness (RFC 7675) the ICE agent never notices a peer that
// went silent: it keeps the selected pair alive with binding indications, which
// want no reply, and SCTP's own heartbeats take minutes. With it, the agent
// checks the pair every few seconds and fails it once the peer has stopped
// answering for its consent time-out.
//
// The stack builds its agent without the option, which the agent takes only at
// construction. The flag is read once streams exist, and none does yet, so it is
// handed to the agent's property setter directly, past GObject's guard for
// construct-only properties.
void enable_consent_freshness(GObject* agent) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "consent-freshness");
  if (!spec || spec->value_type != G_TYPE_BOOLEAN) {
    ZLOG_DEBUG(kLogTarget, "the ICE agent has no consent freshness; a silent peer goes unnoticed");
    return;
  }
  GValue on = G_VALUE_INIT;
  g_value_init(&on, G_TYPE_BOOLEAN);
  // Declared after g_value_init, so the value is unset on leaving the function, once the setter
  // has read it.
  const ValueUnset unset(&on);
  g_value_set_boolean(&on, TRUE);
  G_OBJECT_GET_CLASS(agent)->set_property(agent, spec->param_id, &on, spec);
}

// Escapes the characters that would break up a user:pass@host address: a user name "a:b" becomes
// "a%3Ab", so the first plain colon still separates the name from the password.
std::string escape_uri_part(const std::string& s) {
  const GCharPtr e(g_uri_escape_string(s.c_str(), nullptr, FALSE));
  return e ? e.get() : "";
}

}  // namespace

// ---------------------------------------------------------------------------------
// Data channel

class GstDataChannel final : public DataChannel::Impl, public std::enable_shared_from_this<GstDataChannel> {
 public:
  GObjectPtr<GstWebRTCDataChannel> channel;
  // The strand of the owning peer connection, so open handlers run in turn with that connection's
  // handlers.
  Strand strand;

  // Guards the members from queue to open_handler. Stack threads and coroutines both use them, so
  // the lock is held briefly and never across a wait, a notify or a handler.
  mutable std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> queue;
  // The sum of the sizes of the messages in queue; push, read and the overflow path change both
  // together.
  std::uint64_t queued_bytes = 0;
  bool open = false;
  bool closed = false;
  std::optional<std::string> failure;
  std::function<void()> open_handler;
  detail::Signal received;
  detail::Signal drained;

  GstDataChannel(GObjectPtr<GstWebRTCDataChannel> ch, Strand s) : channel(std::move(ch)), strand(std::move(s)) {}
  ~GstDataChannel() override {
    // The signal handlers hold a bare this, and the stack may keep the channel alive after this
    // reference is gone, so they are disconnected first.
    g_signal_handlers_disconnect_by_data(channel.get(), this);
    channel.reset();
  }

  void connect_signals() {
    // The low-water event wakes a waiting write through drained; without a threshold the writes
    // would depend on the fallback poll alone.
    g_object_set(channel.get(), "buffered-amount-low-threshold", static_cast<guint64>(kSendBufferLowThreshold),
                 nullptr);
    g_signal_connect(channel.get(), "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       static_cast<GstDataChannel*>(d)->opened();
                     }), this);
    g_signal_connect(channel.get(), "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       auto* self = static_cast<GstDataChannel*>(d);
                       {
                         std::lock_guard lock(self->mutex);
                         // Closing is not recorded as a failure: read still hands out what is
                         // queued and then reports the end, while write fails with a broken pipe.
                         // Both signals are notified because either side may be waiting.
                         self->closed = true;
                       }
                       self->received.notify();
                       self->drained.notify();
                     }), this);
    g_signal_connect(channel.get(), "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* e, gpointer d) {
                       static_cast<GstDataChannel*>(d)->fail(e && e->message ? e->message : "channel error");
                     }), this);
    g_signal_connect(channel.get(), "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                       gsize n = 0;
                       // An empty message may come as a null GBytes; n then stays 0 and an empty
                       // vector is queued.
                       const auto* p = b ? static_cast<const std::uint8_t*>(g_bytes_get_data(b, &n)) : nullptr;
                       static_cast<GstDataChannel*>(d)->push(std::vector<std::uint8_t>(p, p + n));
                     }), this);
    g_signal_connect(channel.get(), "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                       std::string_view text = s ? s : "";
                       static_cast<GstDataChannel*>(d)->push(std::vector<std::uint8_t>(text.begin(), text.end()));
                     }), this);
    g_signal_connect(channel.get(), "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       static_cast<GstDataChannel*>(d)->drained.notify();
                     }), this);
    // The channel may have opened before the handlers were connected, and its signal would then be
    // missed. If the signal arrives as well, opened() ignores the second call.
    if (get_int(channel.get(), "ready-state") == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) opened();
  }

  // Stack thread: copies out, never blocks.
  void opened() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      if (open) return;
      open = true;
      // The handler is taken out under the lock and posted outside it, so it runs once, on the
      // strand, and may call back into this channel without a deadlock.
      handler = std::move(open_handler);
      open_handler = nullptr;
    }
    if (handler) asio::post(strand, std::move(handler));
  }

  // Reads (once the queue is empty) and writes fail from now on; the first
  // failure's text stays.
  void fail(std::string text) {
    {
      std::lock_guard lock(mutex);
      if (failure) return;
      failure = std::move(text);
    }
    received.notify();
    drained.notify();
  }

  void push(std::vector<std::uint8_t> message) {
    {
      std::lock_guard lock(mutex);
      if (failure) return;
      // The limit applies to the total: with 10 bytes queued and a limit of 12, a message of 2
      // fits and one of 3 overflows. An overflow drops the whole queue and fails the channel for
      // good, so a reader gets the error instead of a sequence with a gap in it.
      if (queued_bytes + message.size() > kReceiveQueueLimit) {
        failure = "receive queue overflow";
        queue.clear();
        queued_bytes = 0;
      } else {
        queued_bytes += message.size();
        queue.push_back(std::move(message));
      }
    }
    received.notify();
  }

  std::string label() const override;
  bool ordered() const override;
  int max_retransmits() const override;
  int max_packet_lifetime() const override;
  bool is_open() const override;
  void on_open(std::function<void()> handler) override;
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read(Clock::time_point deadline) override;
  asio::awaitable<Result<bool>> write(std::span<const std::uint8_t> message, Clock::time_point deadline) override;
  Result<void> write_text(std::string_view text) override;
  std::uint64_t buffered_amount() const override;
  Result<void> close() override;
};

std::string GstDataChannel::label() const {
  gchar* raw = nullptr;
  g_object_get(channel.get(), "label", &raw, nullptr);
  const GCharPtr l(raw);
  return l ? l.get() : "";
}
bool GstDataChannel::ordered() const { return get_bool(channel.get(), "ordered"); }
int GstDataChannel::max_retransmits() const { return get_int(channel.get(), "max-retransmits"); }
int GstDataChannel::max_packet_lifetime() const { return get_int(channel.get(), "max-packet-lifetime"); }
bool GstDataChannel::is_open() const {
  std::lock_guard lock(mutex);
  return open && !closed;
}
std::uint64_t GstDataChannel::buffered_amount() const { return get_u64(channel.get(), "buffered-amount"); }

// Before the channel opens, the handler is stored and replaces an earlier one; once it has opened,
// the handler is posted at once. The test and the store share one lock with opened(), so a handler
// cannot slip in between and be left uncalled.
void GstDataChannel::on_open(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex);
    if (!open) {
      open_handler = std::move(handler);
      return;
    }
  }
  asio::post(strand, std::move(handler));
}

// Gives the next message, or nullopt when the deadline passes, an empty message once the channel
// has closed, and an error after a failure or a cancelled wait. Queued messages come before
// failure and close, so what arrived earlier is still read.
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> GstDataChannel::read(Clock::time_point deadline) {
  // Holds the channel for the whole read, since its owner may drop it while the coroutine is
  // suspended.
  auto impl = shared_from_this();
  for (;;) {
    // The version is read before the state is checked. A message that arrives between the check
    // and the wait then counts as a change since seen, and the wait does not sleep through it.
    const auto seen = impl->received.version();
    {
      std::lock_guard lock(impl->mutex);
      if (!impl->queue.empty()) {
        auto message = std::move(impl->queue.front());
        impl->queue.pop_front();
        impl->queued_bytes -= message.size();
        co_return std::optional(std::move(message));
      }
      if (impl->failure) co_return make_error(*impl->failure);
      // A closed channel reads as one empty message, as a reset stream does.
      if (impl->closed) co_return std::optional(std::vector<std::uint8_t>());
    }
    const auto r = co_await impl->received.wait(seen, deadline);
    if (r == detail::WaitResult::TimedOut) co_return std::nullopt;
    if (r == detail::WaitResult::Cancelled) co_return make_error("data channel read cancelled");
  }
}

// Returns true once the message is handed to the stack and false when the deadline passes first;
// on false nothing was sent, so the caller may try again. The span must stay valid across the
// waits, since it is copied only just before the send.
asio::awaitable<Result<bool>> GstDataChannel::write(std::span<const std::uint8_t> message,
                                                    Clock::time_point deadline) {
  auto impl = shared_from_this();
  if (message.size() > kMaxChannelMessage)
    co_return make_error(ErrorKind::InvalidInput, "data channel message too large");
  for (;;) {
    const auto seen = impl->drained.version();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->failure) co_return make_error(*impl->failure);
      if (impl->closed) co_return make_error(ErrorKind::BrokenPipe, "data channel closed");
    }
    // The message's own size is not counted, so one send may take the buffer above the mark. This
    // test comes before the deadline's, so a write with room goes out even when its deadline has
    // passed.
    if (get_u64(impl->channel.get(), "buffered-amount") <= kSendBufferHigh) break;
    if (Clock::now() >= deadline) co_return false;
    // A timed-out wait is no error here, just another round. With a deadline 50 ms away and no
    // event, the waits last 20, 20 and 10 ms, and the next round returns false.
    const auto r = co_await impl->drained.wait(seen, std::min(deadline, Clock::now() + kSendPoll));
    if (r == detail::WaitResult::Cancelled) co_return make_error("data channel write cancelled");
  }
  const GBytesPtr bytes(g_bytes_new(message.data(), message.size()));
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(impl->channel.get(), bytes.get(), &err);
  if (!ok) co_return make_error(ErrorKind::BrokenPipe, take_error(err, "data channel write failed"));
  co_return true;
}

// Sends at once, with neither the pacing nor the size limit of write. The copy provides the
// terminating zero that the C call needs.
Result<void> GstDataChannel::write_text(std::string_view text) {
  std::string copy(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel.get(), copy.c_str(), &err))
    return make_error(ErrorKind::BrokenPipe, take_error(err, "data channel write failed"));
  return {};
}

// Only asks the stack to close. The channel counts as closed when the on-close signal arrives, or
// when the peer connection's close() marks it.
Result<void> GstDataChannel::close() {
  gst_webrtc_data_channel_close(channel.get());
  return {};
}

// ---------------------------------------------------------------------------------
// Peer connection

class GstPeerConnection final : public PeerConnection::Impl {
 public:
  GstObjectPtr<GstElement> pipeline;
  GstObjectPtr<GstElement> webrtc;
  Strand strand;
  // Set by start(). It is weak because the connection owns this object, and a strong pointer would
  // keep both alive for ever.
  std::weak_ptr<PeerConnection> owner;

  mutable std::mutex mutex;
  std::function<void(PeerState)> state_handler;
  std::function<void(DataChannel)> channel_handler;
  std::function<void(std::optional<std::string>)> candidate_handler;
  // Holds every wrapped channel until the destructor, so a channel keeps receiving its events even
  // when the program has dropped its own handle.
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  PeerState peer_state = PeerState::New;
  bool gathering_complete = false;
  // Three stages of the end: closing is set by the first caller of close(), torn_down when the
  // stack is being stopped, and closed on the strand after the final state has been delivered.
  bool closing = false;
  bool closed = false;
  bool torn_down = false;
  detail::Signal gathered;
  detail::Signal close_done;

  explicit GstPeerConnection(Strand s) : strand(std::move(s)) {}

  // Brings work from stack threads to the strand, where the program's handlers run one at a time.
  // The connection is locked while the work runs; work that finds it gone is dropped, and so is
  // anything posted before start() has set the owner.
  template <class F>
  void post(F&& f) {
    // While its connection lives, so does this, which the connection owns.
    asio::post(strand, [weak = owner, this, f = std::forward<F>(f)]() mutable {
      if (auto pc = weak.lock()) f(*this);
    });
  }

  // Called on stack threads and by close(); the state changes only when the posted work runs. The
  // handler is copied under the lock and called outside it, so it may call state() or replace
  // itself. It can see Closed twice, once from a stack error and once from close().
  void deliver_state(PeerState s) {
    post([s](GstPeerConnection& self) {
      std::function<void(PeerState)> handler;
      std::vector<std::shared_ptr<GstDataChannel>> channels;
      {
        std::lock_guard lock(self.mutex);
        if (self.closed && s != PeerState::Closed) return;
        self.peer_state = s;
        handler = self.state_handler;
        if (s == PeerState::Failed) channels = self.channels;
      }
      // A failed transport carries nothing more, and its channels may never
      // report their close: their readers and writers learn it here.
      for (const auto& ch : channels) ch->fail("the peer connection failed");
      if (handler) handler(s);
    });
  }

  void connect_signals() {
    g_signal_connect(webrtc.get(), "notify::connection-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer d) {
                       const auto s = static_cast<GstWebRTCPeerConnectionState>(get_int(w, "connection-state"));
                       static_cast<GstPeerConnection*>(d)->deliver_state(from_gst(s));
                     }), this);
    g_signal_connect(webrtc.get(), "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer d) {
                       auto* self = static_cast<GstPeerConnection*>(d);
                       if (get_int(w, "ice-gathering-state") != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
                       {
                         std::lock_guard lock(self->mutex);
                         // The flag is set before the notify, so a coroutine woken in
                         // complete_local_description finds it.
                         self->gathering_complete = true;
                       }
                       self->gathered.notify();
                       self->post([](GstPeerConnection& s) {
                         std::function<void(std::optional<std::string>)> h;
                         {
                           std::lock_guard lock(s.mutex);
                           h = s.candidate_handler;
                         }
                         // An empty optional tells the handler that no more candidates will
                         // follow.
                         if (h) h(std::nullopt);
                       });
                     }), this);
    g_signal_connect(webrtc.get(), "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer d) {
                       // The candidate text is only lent for the length of the signal, so it is
                       // copied before being posted.
                       std::string text = c ? c : "";
                       static_cast<GstPeerConnection*>(d)->post([text = std::move(text)](GstPeerConnection& s) {
                         std::function<void(std::optional<std::string>)> h;
                         {
                           std::lock_guard lock(s.mutex);
                           h = s.candidate_handler;
                         }
                         if (h) h(text);
                       });
                     }), this);
    g_signal_connect(webrtc.get(), "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer d) {
                       // The signal lends the channel, so a reference is added for the wrapper to
                       // own; create_data_channel, by contrast, receives one of its own.
                       auto* self = static_cast<GstPeerConnection*>(d);
                       // Its events must be caught from the start, so the wrapper is made here.
                       auto impl = self->wrap(GObjectPtr<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch))));
                       self->post([impl](GstPeerConnection& s) {
                         std::function<void(DataChannel)> h;
                         {
                           std::lock_guard lock(s.mutex);
                           h = s.channel_handler;
                         }
                         if (h) h(DataChannel(impl));
                       });
                     }), this);
    const GstObjectPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
    // The handler runs on whichever thread posts the message, so errors are seen without a main
    // loop. Every message is dropped afterwards, as nothing here reads the bus and a queue would
    // only grow.
    gst_bus_set_sync_handler(bus.get(), +[](GstBus*, GstMessage* m, gpointer d) -> GstBusSyncReply {
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        const std::string text = take_error(err, "stack error");
        ZLOG_DEBUG(kLogTarget, "WebRTC stack error: {}", text);
        // The peer closing its connection shows up as an SCTP error: an ordinary end.
        const bool ended = text.find("SCTP association") != std::string::npos;
        static_cast<GstPeerConnection*>(d)->deliver_state(ended ? PeerState::Closed : PeerState::Failed);
      }
      return GST_BUS_DROP;
    }, this, nullptr);
  }

  // Takes over the caller's reference. Signals are connected before the lock is taken, because an
  // already open channel calls opened() right away.
  std::shared_ptr<GstDataChannel> wrap(GObjectPtr<GstWebRTCDataChannel> ch) {
    auto impl = std::make_shared<GstDataChannel>(std::move(ch), strand);
    impl->connect_signals();
    std::lock_guard lock(mutex);
    channels.push_back(impl);
    return impl;
  }

  // A send blocked in the SCTP encoder waiting for room (a full association)
  // holds its pad's stream lock, and stopping the pipeline waits for that lock:
  // flushing the encoder's inputs first lets the blocked send return.
  void unblock_sctp_senders() {
    const GstIteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline.get())));
    GValue item = G_VALUE_INIT;
    const ValueUnset unset(&item);
    bool done = false;
    while (!done) {
      switch (gst_iterator_next(it.get(), &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "sctpenc") {
            // Pads are read under the element's lock; the events go without it.
            std::vector<GstObjectPtr<GstPad>> pads;
            GST_OBJECT_LOCK(element);
            for (GList* l = element->sinkpads; l; l = l->next) pads.emplace_back(GST_PAD(gst_object_ref(l->data)));
            GST_OBJECT_UNLOCK(element);
            for (const auto& pad : pads) gst_pad_send_event(pad.get(), gst_event_new_flush_start());
          }
          // Gives back the reference to this element but keeps the value's type, so the next round
          // can fill it again; the holder unsets it at the end.
          g_value_reset(&item);
          break;
        }
        // The set of elements changed during the walk. The iteration starts over, so an encoder
        // already flushed may get the event again.
        case GST_ITERATOR_RESYNC:
          gst_iterator_resync(it.get());
          break;
        default:
          done = true;
          break;
      }
    }
  }

  // Stops every stack thread; afterwards no callback can run. Never from a
  // callback of the stack.
  void teardown() {
    {
      // Both close() and the destructor come here, and only the first call does the work. The lock
      // is released before the pipeline stops: the state change waits for stack threads, and one
      // of their callbacks may itself be waiting for this mutex.
      std::lock_guard lock(mutex);
      if (torn_down) return;
      torn_down = true;
    }
    if (!pipeline || !webrtc) return;  // creation failed half-way
    unblock_sctp_senders();
    // The change to NULL ends the streaming threads, so it must follow the flush. The signals and
    // the bus handler, which carry a bare this, are removed next.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc.get(), this);
    const GstObjectPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }

  ~GstPeerConnection() override {
    // Covers a connection dropped without close(). The stack is stopped before the channels and
    // elements go, since its callbacks use them.
    teardown();
    {
      std::lock_guard lock(mutex);
      channels.clear();
    }
    // The element before the pipeline that holds it, ahead of the other members.
    webrtc.reset();
    pipeline.reset();
  }

  // Emits one of webrtcbin's promise signals and waits for its answer. The read function runs on
  // the stack's thread inside the change callback, while the reply is still valid; only its result
  // travels to the coroutine.
  template <class Reply>
  asio::awaitable<Result<Reply>> run_promise(std::function<void(GstPromise*)> emit,
                                             std::function<Result<Reply>(const GstStructure*)> read) {
    co_return co_await await_callback<Result<Reply>>([emit, read](auto done) {
      // The promise owns this context and frees it through destroy. This scope gives back its own
      // promise reference after the emit, so if the stack keeps none, the context is destroyed
      // there and the waiter gets the "abandoned" error instead of hanging.
      auto* ctx = new PromiseContext{[done, read](Result<const GstStructure*> reply) mutable {
        if (!reply) done(std::unexpected(reply.error()));
        else done(read(*reply));
      }};
      const GstPromisePtr p(gst_promise_new_with_change_func(&PromiseContext::changed, ctx, &PromiseContext::destroy));
      emit(p.get());
    });
  }

  Result<void> start(std::weak_ptr<PeerConnection> connection) override;
  void on_state_change(std::function<void(PeerState)> handler) override;
  void on_data_channel(std::function<void(DataChannel)> handler) override;
  void on_ice_candidate(std::function<void(std::optional<std::string>)> handler) override;
  Result<DataChannel> create_data_channel(const std::string& label) override;
  asio::awaitable<Result<SessionDescription>> create_offer() override;
  asio::awaitable<Result<SessionDescription>> create_answer() override;
  asio::awaitable<Result<void>> set_local_description(const SessionDescription& d) override;
  asio::awaitable<Result<void>> set_remote_description(const SessionDescription& d) override;
  asio::awaitable<Result<SessionDescription>> complete_local_description(Clock::time_point deadline) override;
  asio::awaitable<Result<void>> close() override;
  PeerState state() const override;
};

Result<void> check_elements() {
  if (auto ok = init_gstreamer(); !ok) return ok;
  for (const char* name : kElements) {
    const GstObjectPtr<GstElementFactory> f(gst_element_factory_find(name));
    if (!f) return make_error(std::string("GStreamer element \"") + name + "\" is not installed; WebRTC is unavailable");
  }
  return {};
}

Result<std::unique_ptr<PeerConnection::Impl>> create_peer(const PeerConfig& config) {
  // Checked once per process and then remembered, so a plugin installed later is noticed only
  // after a restart.
  static const Result<void> elements = check_elements();
  if (!elements) return std::unexpected(elements.error());
  IoRuntime* rt = io_runtime();
  if (!rt) return make_error("WebRTC I/O runtime unavailable");

  auto impl = std::make_unique<GstPeerConnection>(asio::make_strand(rt->context()));
  impl->pipeline.reset(gst_pipeline_new(nullptr));
  // A new pipeline has a floating reference; sinking it makes it the holder's own.
  if (impl->pipeline) gst_object_ref_sink(impl->pipeline.get());
  impl->webrtc.reset(gst_element_factory_make("webrtcbin", nullptr));
  if (!impl->pipeline || !impl->webrtc) return make_error("webrtcbin could not be created");
  // gst_bin_add takes over the floating reference of the element. This extra one belongs to the
  // holder, so the bin and the holder can each release theirs.
  gst_object_ref(impl->webrtc.get());
  gst_bin_add(GST_BIN(impl->pipeline.get()), impl->webrtc.get());
  g_object_set(impl->webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.relay_only)
    g_object_set(impl->webrtc.get(), "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  // The stack takes one STUN server and any number of TURN servers, as
  // scheme://[user:pass@]host:port.
  bool have_stun = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      const auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      const std::string scheme = url.substr(0, colon);
      const std::string rest = url.substr(colon + 1);
      if (scheme == "stun" && !have_stun) {
        have_stun = true;
        const std::string stun = "stun://" + rest;
        g_object_set(impl->webrtc.get(), "stun-server", stun.c_str(), nullptr);
      } else if (scheme == "turn" || scheme == "turns") {
        const std::string turn = scheme + "://" + escape_uri_part(server.username) + ":" +
                                 escape_uri_part(server.credential) + "@" + rest;
        gboolean ok = FALSE;
        g_signal_emit_by_name(impl->webrtc.get(), "add-turn-server", turn.c_str(), &ok);
        // Only the host part is logged, because the full address contains the credentials. A
        // refused server does not stop the setup.
        if (!ok) ZLOG_DEBUG(kLogTarget, "TURN server {} refused by the stack", rest);
      }
    }
  }

  GObject* raw_ice = nullptr;
  g_object_get(impl->webrtc.get(), "ice-agent", &raw_ice, nullptr);
  if (const GObjectPtr<GObject> ice(raw_ice); ice) {
    if (has_property(ice.get(), "ice-tcp")) g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    // Once addresses are added, the agent gathers on these instead of discovering its own, so the
    // link-local ones left out of the list yield no host candidates.
    for (const auto& address : local_addresses()) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &ok);
    }
    if (has_property(ice.get(), "agent")) {
      GObject* raw_agent = nullptr;
      g_object_get(ice.get(), "agent", &raw_agent, nullptr);
      if (const GObjectPtr<GObject> agent(raw_agent); agent) {
        // UPnP would send SSDP probes to the whole network.
        if (has_property(agent.get(), "upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
        if (config.binding_request_limit && has_property(agent.get(), "stun-max-retransmissions"))
          g_object_set(agent.get(), "stun-max-retransmissions", static_cast<guint>(*config.binding_request_limit),
                       nullptr);
        enable_consent_freshness(agent.get());
      }
    }
  }

  return std::unique_ptr<PeerConnection::Impl>(std::move(impl));
}

// The order matters: the owner comes first because post() drops work without it, and the signals
// come before PLAYING so that the first events are caught.
Result<void> GstPeerConnection::start(std::weak_ptr<PeerConnection> connection) {
  owner = std::move(connection);
  connect_signals();
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return make_error("the WebRTC pipeline could not be started");
  return {};
}

void GstPeerConnection::on_state_change(std::function<void(PeerState)> handler) {
  std::lock_guard lock(mutex);
  state_handler = std::move(handler);
}
void GstPeerConnection::on_data_channel(std::function<void(DataChannel)> handler) {
  std::lock_guard lock(mutex);
  channel_handler = std::move(handler);
}
void GstPeerConnection::on_ice_candidate(std::function<void(std::optional<std::string>)> handler) {
  std::lock_guard lock(mutex);
  candidate_handler = std::move(handler);
}

// Gives the last state delivered on the strand, which may trail the stack's own state for a
// moment.
PeerState GstPeerConnection::state() const {
  std::lock_guard lock(mutex);
  return peer_state;
}

Result<DataChannel> GstPeerConnection::create_data_channel(const std::string& label) {
  const GstStructurePtr options(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
  GstWebRTCDataChannel* ch = nullptr;
  // The signal returns a new reference, which the wrapper adopts. Channels made here are ordered;
  // with no other option given, the stack's defaults hold for retransmits and lifetime.
  g_signal_emit_by_name(webrtc.get(), "create-data-channel", label.c_str(), options.get(), &ch);
  if (!ch) return make_error("data channel \"" + label + "\" could not be created");
  return DataChannel(wrap(GObjectPtr<GstWebRTCDataChannel>(ch)));
}

asio::awaitable<Result<SessionDescription>> GstPeerConnection::create_offer() {
  // Keeps the connection, and with it the element behind the raw pointer below, alive until the
  // stack has answered.
  auto self = owner.lock();
  GstElement* w = webrtc.get();
  co_return co_await run_promise<SessionDescription>(
      [w](GstPromise* p) { g_signal_emit_by_name(w, "create-offer", nullptr, p); },
      [](const GstStructure* reply) -> Result<SessionDescription> {
        GstWebRTCSessionDescription* d = nullptr;
        if (!reply || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr))
          return make_error("the WebRTC stack made no offer");
        // The structure gives out a copy of the description, so it must be freed here.
        const SessionDescriptionPtr owned(d);
        return description_of(owned.get());
      });
}

asio::awaitable<Result<SessionDescription>> GstPeerConnection::create_answer() {
  auto self = owner.lock();
  GstElement* w = webrtc.get();
  co_return co_await run_promise<SessionDescription>(
      [w](GstPromise* p) { g_signal_emit_by_name(w, "create-answer", nullptr, p); },
      [](const GstStructure* reply) -> Result<SessionDescription> {
        GstWebRTCSessionDescription* d = nullptr;
        if (!reply || !gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr))
          return make_error("the WebRTC stack made no answer");
        const SessionDescriptionPtr owned(d);
        return description_of(owned.get());
      });
}

namespace {
Result<SessionDescriptionPtr> to_gst_description(const SessionDescription& d) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
    return make_error(ErrorKind::InvalidData, "SDP could not be parsed");
  // The description takes the message over.
  return SessionDescriptionPtr(gst_webrtc_session_description_new(to_gst(d.type), msg));
}
}  // namespace

asio::awaitable<Result<void>> GstPeerConnection::set_local_description(const SessionDescription& d) {
  auto self = owner.lock();
  auto desc = to_gst_description(d);
  if (!desc) co_return std::unexpected(desc.error());
  GstElement* w = webrtc.get();
  // Held across the wait, so the description passed to the signal stays valid until the stack has
  // answered. The answer carries no value: PromiseContext::changed has already turned an error
  // field into a failure, so reaching the reader means success.
  const SessionDescriptionPtr owned = std::move(*desc);
  GstWebRTCSessionDescription* gd = owned.get();
  auto r = co_await run_promise<bool>(
      [w, gd](GstPromise* p) { g_signal_emit_by_name(w, "set-local-description", gd, p); },
      [](const GstStructure*) -> Result<bool> { return true; });
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> GstPeerConnection::set_remote_description(const SessionDescription& d) {
  auto self = owner.lock();
  // The filtering works on a copy, and the stack sees only that copy; the caller's description is
  // unchanged.
  SessionDescription filtered{d.type, drop_named_candidates(d.sdp)};
  auto desc = to_gst_description(filtered);
  if (!desc) co_return std::unexpected(desc.error());
  GstElement* w = webrtc.get();
  const SessionDescriptionPtr owned = std::move(*desc);
  GstWebRTCSessionDescription* gd = owned.get();
  auto r = co_await run_promise<bool>(
      [w, gd](GstPromise* p) { g_signal_emit_by_name(w, "set-remote-description", gd, p); },
      [](const GstStructure*) -> Result<bool> { return true; });
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

// Waits for gathering to finish, then reads the description with its candidates. A deadline or a
// cancelled wait is no error: the description is returned with the candidates found so far, and
// only a missing one fails.
asio::awaitable<Result<SessionDescription>> GstPeerConnection::complete_local_description(Clock::time_point deadline) {
  auto self = owner.lock();
  for (;;) {
    const auto seen = gathered.version();
    {
      std::lock_guard lock(mutex);
      if (gathering_complete) break;
    }
    const auto r = co_await gathered.wait(seen, deadline);
    if (r != detail::WaitResult::Changed) break;  // what was gathered so far
  }
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc.get(), "local-description", &raw, nullptr);
  const SessionDescriptionPtr d(raw);
  if (!d) co_return make_error("no local description");
  co_return description_of(d.get());
}

// The first caller does the work; later or concurrent callers wait until it is finished. It must
// not run on a stack thread, because teardown waits for those.
asio::awaitable<Result<void>> GstPeerConnection::close() {
  auto self = owner.lock();
  GstPeerConnection& impl = *this;
  bool first = false;
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.closing) {
      impl.closing = true;
      first = true;
      // Copied so that the channels can be closed and marked below without holding the
      // connection's lock.
      channels = impl.channels;
    }
  }
  if (!first) {
    for (;;) {
      const auto seen = impl.close_done.version();
      {
        std::lock_guard lock(impl.mutex);
        if (impl.closed) co_return Result<void>{};
      }
      if (co_await impl.close_done.wait(seen, detail::no_deadline()) == detail::WaitResult::Cancelled)
        co_return make_error("WebRTC close cancelled");
    }
  }
  bool any_open = false;
  for (auto& ch : channels) {
    const int rs = get_int(ch->channel.get(), "ready-state");
    if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || rs == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
      // Only a channel that was open calls for the linger; one still connecting is closed without
      // it.
      any_open = any_open || rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
      gst_webrtc_data_channel_close(ch->channel.get());
    }
  }
  if (any_open) {
    asio::steady_timer linger(co_await asio::this_coro::executor, kCloseLinger);
    // as_tuple returns a cancellation as a value instead of throwing it, so the teardown below
    // still takes place.
    co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  impl.teardown();
  // Readers of the channels see their end.
  for (auto& ch : channels) {
    {
      // With the stack stopped, on-close may never come, so the end is recorded here and waiting
      // readers and writers are woken.
      std::lock_guard lock(ch->mutex);
      ch->closed = true;
    }
    ch->received.notify();
    ch->drained.notify();
  }
  impl.deliver_state(PeerState::Closed);
  // After Closed has been delivered, the handlers (and what they hold) go.
  impl.post([](GstPeerConnection& s) {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    s.peer_state = PeerState::Closed;
    s.state_handler = nullptr;
    s.channel_handler = nullptr;
    s.candidate_handler = nullptr;
  });
  // The strand runs its work in order, so these waits end only after the two pieces posted above
  // have run. The closed flag is then set before the notify, and callers waiting in the loop above
  // find it.
  co_await asio::post(impl.strand, asio::use_awaitable);
  co_await asio::post(impl.strand, asio::use_awaitable);
  impl.close_done.notify();
  co_return Result<void>{};
}

}  // namespace qem_common::webrtc::stack
