/*
 * Gives one interface over three transports held in the variant transport_. Sending and receiving
 * dispatch on the variant's index and return the transport's own result. set_key() turns a
 * negotiated key into sealing state for the framed TCP and WebSocket transports, while WebRTC is
 * only marked as secured because it encrypts by itself.
 */
#include "qem_common/stream/stream.hpp"

#include <memory>
#include <string>

#include "qem_common/secret.hpp"

namespace qem_common::stream {

namespace {

namespace asio = boost::asio;
using bytes_codec::ByteBuffer;
using Received = Result<std::optional<ByteBuffer>>;

}  // namespace

asio::awaitable<Result<void>> Stream::send(const rendezvous::RendezvousMessage& message) {
  auto bytes = message.write_to();
  if (!bytes) co_return std::unexpected(bytes.error());
  switch (transport_.index()) {
    case 0:
      co_return co_await std::get<0>(transport_).send(*bytes);
    case 1:
      co_return co_await std::get<1>(transport_).send(*bytes);
    default:
      // This transport takes shared ownership of an immutable buffer, so the serialized bytes are
      // moved into one instead of being copied.
      co_return co_await std::get<2>(transport_).send(
          std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
  }
}

asio::awaitable<Received> Stream::next() {
  switch (transport_.index()) {
    case 0:
      co_return co_await std::get<0>(transport_).next();
    case 1:
      co_return co_await std::get<1>(transport_).next();
    default:
      co_return co_await std::get<2>(transport_).next();
  }
}

asio::awaitable<Received> Stream::next_timeout(std::uint64_t ms) {
  // Every transport polls its receive before it looks at the deadline, and keeps
  // what it has read when the deadline ends the wait.
  const auto deadline = tcp::deadline_after_ms(ms);
  switch (transport_.index()) {
    case 0:
      co_return co_await std::get<0>(transport_).next_until(deadline);
    case 1:
      co_return co_await std::get<1>(transport_).next_until(deadline);
    default:
      co_return co_await std::get<2>(transport_).next_until(deadline);
  }
}

Result<void> Stream::set_key(std::span<std::uint8_t, tcp::kKeyBytes> key, bool is_client,
                             const KeyExchangeTranscript& transcript) {
  // The version is checked before the transport is touched, so an unknown one leaves any installed
  // state alone and still erases the caller's key buffer.
  const std::uint32_t version = transcript.effective_version;
  if (version != 0 && version != 1) {
    wipe(key);
    return make_error(ErrorKind::Other, kUnsupportedVersion + std::to_string(version));
  }
  if (auto* rtc = std::get_if<webrtc::WebRTCStream>(&transport_)) {
    // The data channel is encrypted by WebRTC itself; the key is not used.
    wipe(key);
    // Version 1 is refused before set_secured(), so the stream is not marked as secured by a
    // failed call.
    if (version == 1) return make_error(ErrorKind::Other, kVersion1OnWebRTC);
    rtc->set_secured(true);
    return {};
  }
  std::optional<tcp::SealState> state;
  if (version == 0) {
    state.emplace(tcp::SealState::single(key));
  } else {
    // Version 1 derives its keys from the session key, the side given by is_client and the
    // transcript; version 0 uses the key as it is. On failure the call returns before installation
    // and the previous state remains.
    auto split = tcp::split_session_keys(key, is_client, transcript);
    if (!split) return std::unexpected(split.error());
    state.emplace(std::move(*split));
  }
  // Replacing the state drops (and so wipes) the keys installed before.
  if (auto* t = std::get_if<tcp::TcpFrameStream>(&transport_)) t->set_seal_state(std::move(state));
  else std::get<websocket::WsStream>(transport_).set_seal_state(std::move(state));
  return {};
}

asio::ip::tcp::endpoint Stream::local_addr() const {
  switch (transport_.index()) {
    case 0:
      return std::get<0>(transport_).local_addr();
    case 1:
      return std::get<1>(transport_).remote_addr();
    default:
      return asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
  }
}

}  // namespace qem_common::stream
