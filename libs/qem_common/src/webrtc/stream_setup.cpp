// Setting a session up: read the remote endpoint, reuse a cached answer, open a
// peer connection with its handlers, negotiate, and publish the session.

#include <atomic>
#include <optional>
#include <string>

#include "qem_common/config/config.hpp"
#include "qem_common/json/writer.hpp"
#include "qem_common/log.hpp"
#include "qem_common/webrtc/endpoint.hpp"
#include "webrtc/stream_internal.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using detail::CandidateQueue;
using detail::ChannelSlot;
using detail::kLogTarget;
using detail::set_conn_state;
using detail::StateWatch;
using detail::WatchSender;

namespace detail {

// Allocated once and never freed, so the flag can still be read while other static objects are
// being destroyed. It holds true until a setup() stores the configured value.
std::atomic<bool>& congestion_switch() {
  static auto* flag = new std::atomic<bool>(true);
  return *flag;
}

}  // namespace detail

bool sctp_congestion_control_disabled() { return detail::congestion_switch().load(); }

namespace {

// Connectivity checks per candidate pair when answering a remote endpoint.
constexpr unsigned kAnswerBindingRequestLimit = 74;

// ----------------------------------------------------------------------------
// Handlers

void on_state_change(PeerState state, const std::shared_ptr<ChannelSlot>& slot, const WatchSender& sender,
                     const std::weak_ptr<PeerConnection>& weak_pc, const std::shared_ptr<std::atomic<bool>>& disconnected) {
  const auto name = peer_state_name(state);
  ZLOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", name);
  // Only these two states touch the flag. A connection that goes from Disconnected to Failed
  // therefore still reads as disconnected, while one that recovers is cleared.
  if (state == PeerState::Disconnected) disconnected->store(true);
  if (state == PeerState::Connected) disconnected->store(false);
  // Failed and Closed are final; everything below tears the session down.
  if (state != PeerState::Failed && state != PeerState::Closed) return;
  // The state is published before the channel is closed, so callers suspended in wait_state() wake
  // with the peer state's name as the reason.
  set_conn_state(sender, WebRTCConnState{WebRTCConnState::Kind::Closed, std::string(name)});
  ZLOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", name);
  std::optional<DataChannel> channel;
  {
    std::lock_guard lock(slot->mutex);
    // The handle is copied out so that close() runs without the slot's mutex held; data_channel()
    // takes the same mutex.
    channel = slot->channel;
  }
  if (channel) (void)channel->close();
  ZLOG_DEBUG(kLogTarget, "WebRTC session stream closed");
  auto pc = weak_pc.lock();
  if (!pc) return;
  // Replacing the handler also drops the closure set by queue_local_candidates(), and with it its
  // reference to the queue.
  pc->on_ice_candidate([](std::optional<std::string>) {});  // the no-op candidate handler
  detail::remove_sessions_of(pc);
}

void on_remote_data_channel(DataChannel channel, const std::shared_ptr<WatchSender>& sender,
                            const std::shared_ptr<ChannelSlot>& slot,
                            const std::shared_ptr<std::atomic<bool>>& accepted) {
  const std::string label = channel.label();
  // A negative limit means none is set. A channel with 0 retransmits or a lifetime of 100 ms may
  // lose messages, which would break the reassembly of fragments, so it is refused.
  const bool suitable = channel.ordered() && channel.max_retransmits() < 0 && channel.max_packet_lifetime() < 0;
  if (suitable) {
    // The exchange lets one channel win even if two arrive together. Unsuitable channels never get
    // here, so they do not use up the one acceptance.
    if (!accepted->exchange(true)) {
      ZLOG_DEBUG(kLogTarget, "Remote data channel {} ready", label);
      {
        std::lock_guard lock(slot->mutex);
        // The slot is filled before the open handler is set. Once the state reads Open,
        // data_channel() can therefore find the channel.
        slot->channel = channel;
      }
      channel.on_open([sender] { set_conn_state(*sender, WebRTCConnState{WebRTCConnState::Kind::Open, ""}); });
      return;
    }
    ZLOG_WARN(kLogTarget, "Ignoring extra WebRTC data channel {}", label);
  } else {
    ZLOG_WARN(kLogTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
  }
  // A refused channel is closed once it opens. The handler holds its own copy of the handle, which
  // is what close() is called on after this function has returned.
  channel.on_open([channel]() mutable {
    if (auto r = channel.close(); !r)
      ZLOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}", r.error().message);
  });
}

std::string candidate_json(std::string_view candidate) {
  json::Output out(candidate.size() + 80);
  auto obj = json::ObjectWriter::open(out);
  // Text without the prefix gets it: "1 1 UDP" becomes "candidate:1 1 UDP", while text that
  // already starts with "candidate:" is kept as it is.
  std::string text = candidate.starts_with("candidate:") ? std::string(candidate) : "candidate:" + std::string(candidate);
  json::write_string(obj.key("candidate"), text);
  json::write_string(obj.key("sdpMid"), "");
  json::write_u64(obj.key("sdpMLineIndex"), 0);
  json::write_null(obj.key("usernameFragment"));
  obj.close();
  return std::string(out.view());
}

// Local candidates: queued as JSON until gathering ends or the session closes.
void queue_local_candidates(PeerConnection& pc, const std::shared_ptr<CandidateQueue>& candidates) {
  // The weak pointer keeps the handler from holding the queue alive after the session is gone. It
  // sits inside a shared_ptr so that all copies of the handler see the reset below.
  auto sender = std::make_shared<std::weak_ptr<CandidateQueue>>(candidates);
  pc.on_ice_candidate([sender](std::optional<std::string> candidate) {
    // No candidate means gathering has ended. After the reset, lock() yields nothing, so a late
    // candidate is dropped rather than queued.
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

// The offering side's own channel; the session opens with it.
Result<DataChannel> open_local_channel(PeerConnection& pc, const std::shared_ptr<StateWatch>& watch) {
  auto ch = pc.create_data_channel("bootstrap");
  if (!ch) return std::unexpected(ch.error());
  // Held through a shared_ptr so that copies of the handler share one sender, which lives as long
  // as the handler does.
  auto sender = std::make_shared<WatchSender>(watch);
  ch->on_open([sender] {
    ZLOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
    set_conn_state(*sender, WebRTCConnState{WebRTCConnState::Kind::Open, ""});
  });
  return ch;
}

// The answering side takes the first suitable channel the remote peer opens.
void accept_remote_channel(PeerConnection& pc, const std::shared_ptr<StateWatch>& watch,
                           const std::shared_ptr<ChannelSlot>& slot) {
  auto sender = std::make_shared<WatchSender>(watch);
  // One flag for the connection, shared by every call of the handler, so that acceptance is
  // counted over all channels the peer opens.
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  pc.on_data_channel([sender, slot, accepted](DataChannel ch) {
    on_remote_data_channel(std::move(ch), sender, slot, accepted);
  });
}

void watch_peer_state(const std::shared_ptr<PeerConnection>& pc, const std::shared_ptr<ChannelSlot>& slot,
                      const std::shared_ptr<StateWatch>& watch,
                      const std::shared_ptr<std::atomic<bool>>& disconnected) {
  auto sender = std::make_shared<WatchSender>(watch);
  // The handler is stored in the connection itself. A strong pointer here would form a cycle and
  // the connection would never be freed.
  std::weak_ptr<PeerConnection> weak = pc;
  pc->on_state_change([slot, sender, weak, disconnected](PeerState s) {
    on_state_change(s, slot, *sender, weak, disconnected);
  });
}

// ----------------------------------------------------------------------------
// Steps

// The offer a remote endpoint carries, with its DTLS fingerprint.
struct RemoteOffer {
  SessionDescription description;
  std::string fingerprint;
};

// Nothing for an empty endpoint (or one naming no offer): the session offers.
Result<std::optional<RemoteOffer>> read_remote_offer(const std::string& endpoint) {
  if (endpoint.empty()) return std::optional<RemoteOffer>();
  auto json = decode_endpoint(endpoint);
  if (!json) return std::unexpected(json.error());
  if (json->empty()) return std::optional<RemoteOffer>();
  auto d = parse_session_description(*json);
  if (!d) return std::unexpected(d.error());
  // The fingerprint is taken here, before any connection exists, because setup() needs it to look
  // for a cached answer.
  auto fp = sdp_fingerprint(d->sdp);
  if (!fp) return std::unexpected(fp.error());
  return std::optional(RemoteOffer{std::move(*d), std::move(*fp)});
}

PeerConfig peer_config(bool relay_only, bool endpoint_given) {
  PeerConfig config;
  config.ice_servers = parse_ice_servers(config::Config2::get_option("ice-servers"));
  config.relay_only = relay_only;
  // Without an endpoint the limit stays at PeerConfig's own default.
  if (endpoint_given) config.binding_request_limit = kAnswerBindingRequestLimit;
  return config;
}

// A peer connection with its handlers, before negotiation.
struct OpenedPeer {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<StateWatch> watch;
  std::shared_ptr<CandidateQueue> candidates;
  std::shared_ptr<ChannelSlot> slot;
  std::shared_ptr<std::atomic<bool>> disconnected;
};

// Builds the connection and installs its handlers in the order negotiation relies on. The offering
// side creates the channel itself; the answering side only waits for one. On an error nothing is
// left for the caller to close.
awaitable<Result<OpenedPeer>> open_peer(const PeerConfig& config, bool answering) {
  OpenedPeer peer;
  peer.watch = std::make_shared<StateWatch>();
  peer.candidates = std::make_shared<CandidateQueue>();
  auto created = PeerConnection::create(config);
  if (!created) co_return std::unexpected(created.error());
  peer.pc = std::move(*created);
  // Set before any description is applied, since applying the local one starts gathering and early
  // candidates would otherwise have no handler.
  queue_local_candidates(*peer.pc, peer.candidates);
  std::optional<DataChannel> initial;
  // The channel has to exist before create_offer(): an offer describes a data section only when
  // there is a channel to carry.
  if (!answering) {
    auto ch = open_local_channel(*peer.pc, peer.watch);
    if (!ch) {
      (void)co_await peer.pc->close();
      co_return std::unexpected(ch.error());
    }
    initial = std::move(*ch);
  }
  peer.slot = std::make_shared<ChannelSlot>();
  // On the answering side this is still empty. Until on_remote_data_channel() fills the slot,
  // data_channel() reports that the channel is not negotiated.
  peer.slot->channel = initial;
  // Installed before the remote description is set, so a channel opened early by the peer is not
  // missed.
  if (answering) accept_remote_channel(*peer.pc, peer.watch, peer.slot);
  peer.disconnected = std::make_shared<std::atomic<bool>>(false);
  watch_peer_state(peer.pc, peer.slot, peer.watch, peer.disconnected);
  co_return peer;
}

// The local endpoint and the session's DTLS fingerprint.
struct Negotiated {
  std::string endpoint;
  // The fingerprint from the offer, whichever side made it: the local one when offering, the
  // remote one when answering. Both ends of a session thus name it by the same value.
  std::string fingerprint;
};

// The endpoint of a local description, which is then applied. The endpoint
// carries no candidate lines, so it is made from the description as created,
// without waiting for gathering.
awaitable<Result<std::string>> apply_local(PeerConnection& pc, const SessionDescription& local, bool relay_only) {
  // Encoded first, so that a description that cannot be turned into an endpoint is never applied
  // to the connection.
  auto text = encode_endpoint(local, relay_only);
  if (!text) co_return std::unexpected(text.error());
  auto set = co_await pc.set_local_description(local);
  if (!set) co_return std::unexpected(set.error());
  co_return std::move(*text);
}

awaitable<Result<Negotiated>> make_offer(PeerConnection& pc, bool relay_only) {
  auto offer = co_await pc.create_offer();
  if (!offer) co_return std::unexpected(offer.error());
  auto text = co_await apply_local(pc, *offer, relay_only);
  if (!text) co_return std::unexpected(text.error());
  ZLOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(), text->size());
  // Read from the offer as created, the same text the endpoint was encoded from, so both describe
  // the same certificate.
  auto fp = sdp_fingerprint(offer->sdp);
  if (!fp) co_return std::unexpected(fp.error());
  ZLOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", *fp);
  co_return Negotiated{std::move(*text), std::move(*fp)};
}

awaitable<Result<Negotiated>> answer_offer(PeerConnection& pc, const SessionDescription& remote, bool relay_only) {
  // The order is fixed by the offer/answer model: an answer can only be created once the remote
  // offer is set, and only then is there a local description to apply.
  auto set_remote = co_await pc.set_remote_description(remote);
  if (!set_remote) co_return std::unexpected(set_remote.error());
  auto answer = co_await pc.create_answer();
  if (!answer) co_return std::unexpected(answer.error());
  auto text = co_await apply_local(pc, *answer, relay_only);
  if (!text) co_return std::unexpected(text.error());
  ZLOG_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", remote.sdp.size(),
             text->size());
  // Gives the same value as read_remote_offer(), the one setup() passed to the cache lookup.
  auto fp = sdp_fingerprint(remote.sdp);
  if (!fp) co_return std::unexpected(fp.error());
  ZLOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", *fp);
  co_return Negotiated{std::move(*text), std::move(*fp)};
}

awaitable<Result<Negotiated>> negotiate(PeerConnection& pc, const std::optional<RemoteOffer>& remote,
                                        bool relay_only) {
  if (!remote) co_return co_await make_offer(pc, relay_only);
  co_return co_await answer_offer(pc, remote->description, relay_only);
}

void warn_over_udp_budget(const std::string& endpoint) {
  // An endpoint of exactly the budget passes without a warning. The size never fails the setup,
  // since the endpoint may travel by another route than UDP.
  if (endpoint.size() > kWebRTCUdpBudget)
    ZLOG_WARN(kLogTarget, "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
              endpoint.size(), kWebRTCUdpBudget);
}

// Takes the peer and the negotiated texts by value and moves their parts into the shared record.
// The remote offer is only read, because setup() still needs its SDP afterwards.
WebRTCStream make_stream(OpenedPeer peer, Negotiated negotiated, const std::optional<RemoteOffer>& remote,
                         std::uint64_t timeout_ms, bool relay_only) {
  auto shared = std::make_shared<WebRTCStream::Shared>();
  shared->peer_connection = std::move(peer.pc);
  shared->channel_slot = std::move(peer.slot);
  shared->state = std::move(peer.watch);
  shared->candidates = std::move(peer.candidates);
  shared->local_endpoint = std::move(negotiated.endpoint);
  // An offering session has no remote offer yet, so the field keeps its default.
  if (remote) shared->remote_offer_sdp = remote->description.sdp;
  shared->disconnected = std::move(peer.disconnected);
  return SetupAccess::make(std::move(shared), std::move(negotiated.fingerprint), timeout_ms, relay_only);
}

}  // namespace

// Runs the steps in order: read the endpoint, try the cache, open the peer, negotiate, publish.
// The endpoint decides the role: one that carries an offer makes this side answer, anything else
// that decodes makes it offer.
awaitable<Result<WebRTCStream>> WebRTCStream::setup(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
  ZLOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  const auto remote = read_remote_offer(endpoint);
  if (!remote) co_return std::unexpected(remote.error());
  const bool answering = remote->has_value();
  if (answering) {
    // Looked up by fingerprint, relay setting and SDP before a peer connection is created, so a
    // repeated offer that hits the cache costs no new negotiation.
    auto cached = detail::take_cached_answer((*remote)->fingerprint, relay_only, (*remote)->description.sdp);
    if (cached) co_return std::move(*cached);
  }

  // The switch is one for the whole process, and each setup that gets past the cache stores it
  // again. Only the exact value "Y" keeps congestion control on; an unset option turns it off.
  detail::congestion_switch().store(config::Config2::get_option("allow-webrtc-congestion-control") != "Y");
  const PeerConfig config = peer_config(relay_only, !endpoint.empty());
  auto peer = co_await open_peer(config, answering);
  if (!peer) co_return std::unexpected(peer.error());

  auto negotiated = co_await negotiate(*peer->pc, *remote, relay_only);
  // From open_peer() until publishing, this function is the one that has to close the connection,
  // so a failed negotiation closes it explicitly before returning the error.
  if (!negotiated) {
    (void)co_await peer->pc->close();
    co_return std::unexpected(negotiated.error());
  }
  warn_over_udp_budget(negotiated->endpoint);

  WebRTCStream stream = make_stream(std::move(*peer), std::move(*negotiated), *remote, timeout_ms, relay_only);
  // A view into `remote`, which lives in this coroutine's frame and so outlasts the call below.
  const std::string_view remote_sdp = answering ? std::string_view((*remote)->description.sdp) : std::string_view();
  co_return detail::publish_session(std::move(stream), answering, remote_sdp);
}

}  // namespace qem_common::webrtc
