// The program's half of the peer connection: the names and the SDP filter it
// needs no stack for, and the public classes, which forward to the stack's half
// in the network stacks module (webrtc/webrtc_stack.hpp).

#include "qem_common/webrtc/peer_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "qem_common/stacks.hpp"
#include "webrtc/webrtc_stack.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The lookup runs at the first call and its outcome is kept until exit, an error included, so a
// failed lookup is not repeated. Concurrent first calls wait for the one initialization.
Result<const WebRtcStack*> webrtc_stack() {
  static const auto* found = new Result<const WebRtcStack*>(stacks::table<WebRtcStack>(kWebRtcStackSymbol));
  return *found;
}

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::Unspecified: return "Unspecified";
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "Unspecified";
}

// Walks the SDP line by line and leaves out candidates whose address field is not a literal IPv4
// or IPv6 address. Other lines are copied byte for byte, in their order.
std::string drop_named_candidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const auto lf = sdp.find('\n');
    // The line keeps its newline, so a copied line has its own ending; a last line without one is
    // taken whole. At least one byte is consumed per round, which ends the loop.
    const auto line = sdp.substr(0, lf == std::string_view::npos ? sdp.size() : lf + 1);
    sdp.remove_prefix(line.size());
    if (line.starts_with("a=candidate:")) {
      // foundation component transport priority address port typ ...
      std::string_view rest = line;
      std::string address;
      // In "a=candidate:1 1 udp 99 host.local 5000 typ host", field 0 is "a=candidate:1" and field
      // 4 is "host.local", so the line is dropped. A line with fewer than five fields leaves the
      // address empty, which parses as neither family, and is dropped too.
      for (int field = 0; field < 5 && !rest.empty(); ++field) {
        const auto sp = rest.find_first_of(" \r\n");
        if (field == 4) address = std::string(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      // Sized for the larger of the two address forms. The parsed bytes are not used; only whether
      // parsing succeeded counts.
      unsigned char buf[sizeof(in6_addr)];
      if (inet_pton(AF_INET, address.c_str(), buf) != 1 && inet_pton(AF_INET6, address.c_str(), buf) != 1)
        continue;
    }
    out.append(line);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Data channel

std::string DataChannel::label() const { return impl_->label(); }
bool DataChannel::ordered() const { return impl_->ordered(); }
int DataChannel::max_retransmits() const { return impl_->max_retransmits(); }
int DataChannel::max_packet_lifetime() const { return impl_->max_packet_lifetime(); }
bool DataChannel::is_open() const { return impl_->is_open(); }
std::uint64_t DataChannel::buffered_amount() const { return impl_->buffered_amount(); }
void DataChannel::on_open(std::function<void()> handler) { impl_->on_open(std::move(handler)); }

// next_until() takes an empty optional as the deadline having passed, and an empty vector as the
// end of the channel; the two must stay distinct.
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> DataChannel::read(Clock::time_point deadline) {
  return impl_->read(deadline);
}

// The span is passed on without a copy at this layer, so the caller should keep the bytes alive
// until the awaited write ends.
asio::awaitable<Result<bool>> DataChannel::write(std::span<const std::uint8_t> message, Clock::time_point deadline) {
  return impl_->write(message, deadline);
}

Result<void> DataChannel::write_text(std::string_view text) { return impl_->write_text(text); }
Result<void> DataChannel::close() { return impl_->close(); }

// ---------------------------------------------------------------------------------
// Peer connection

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
PeerConnection::~PeerConnection() = default;

Result<void> PeerConnection::check_elements() {
  auto found = webrtc_stack();
  if (!found) return std::unexpected(found.error());
  return (*found)->check_elements();
}

// Each step returns its own error to the caller: the stack lookup, the making of the peer, and the
// start.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const PeerConfig& config) {
  auto found = webrtc_stack();
  if (!found) return std::unexpected(found.error());
  auto impl = (*found)->create_peer(config);
  if (!impl) return std::unexpected(impl.error());
  auto pc = std::shared_ptr<PeerConnection>(new PeerConnection(std::move(*impl)));
  // start() is given the shared pointer, so it can only run once the object is wrapped. If it
  // fails, the reference held here is dropped on return.
  if (auto started = pc->impl_->start(pc); !started) return std::unexpected(started.error());
  return pc;
}

void PeerConnection::on_state_change(std::function<void(PeerState)> handler) {
  impl_->on_state_change(std::move(handler));
}
void PeerConnection::on_data_channel(std::function<void(DataChannel)> handler) {
  impl_->on_data_channel(std::move(handler));
}
void PeerConnection::on_ice_candidate(std::function<void(std::optional<std::string>)> handler) {
  impl_->on_ice_candidate(std::move(handler));
}

PeerState PeerConnection::state() const { return impl_->state(); }

Result<DataChannel> PeerConnection::create_data_channel(const std::string& label) {
  return impl_->create_data_channel(label);
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer() { return impl_->create_offer(); }

asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() { return impl_->create_answer(); }

// The reference goes through to the awaitable, which may run after this call has returned, so the
// description has to outlive it.
asio::awaitable<Result<void>> PeerConnection::set_local_description(const SessionDescription& d) {
  return impl_->set_local_description(d);
}

asio::awaitable<Result<void>> PeerConnection::set_remote_description(const SessionDescription& d) {
  return impl_->set_remote_description(d);
}

asio::awaitable<Result<SessionDescription>> PeerConnection::complete_local_description(Clock::time_point deadline) {
  return impl_->complete_local_description(deadline);
}

asio::awaitable<Result<void>> PeerConnection::close() { return impl_->close(); }

}  // namespace qem_common::webrtc
