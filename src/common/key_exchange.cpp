/*
 * Takes the answering side of a signed key exchange on a rendezvous stream and installs the
 * session key that comes out of it. establish_secure_channel waits for the server's offer, checks
 * its box key against an Ed25519 signing key given as Base64, seals a fresh session key to that
 * box key, sends the reply and only then sets the key on the stream. A result of false means that
 * no key was installed and the stream stays plain, while an error means that a key or offer was
 * unacceptable or a step failed. get_rendezvous_key yields a signing key from the options or,
 * failing that, from the build settings.
 */
#include "libzandorix/common/key_exchange.hpp"

#include <sodium.h>

#include <chrono>

#include "libzandorix/ipc/client.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "zandorix/build_settings.hpp"

namespace libzandorix::common {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::common";
using qem_common::ErrorKind;
using qem_common::make_error;

// The message of a combined Ed25519 signature, or nothing when it does not verify.
std::optional<std::vector<std::uint8_t>> sign_open(std::span<const std::uint8_t> signed_msg,
                                                   std::span<const std::uint8_t, 32> key) {
  // Must precede the unsigned subtraction below: a 10-byte input would otherwise wrap to a huge
  // buffer size. An input of exactly crypto_sign_BYTES passes and can verify as an empty message.
  if (signed_msg.size() < crypto_sign_BYTES) return std::nullopt;
  std::vector<std::uint8_t> msg(signed_msg.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(msg.data(), &len, signed_msg.data(), signed_msg.size(), key.data()) != 0)
    return std::nullopt;
  msg.resize(static_cast<std::size_t>(len));
  return msg;
}

}  // namespace

// sodium_memzero is not optimised away, as a plain fill of an object about to die may be. Each
// copy of the message wipes its own key.
SymmetricKeyMsg::~SymmetricKeyMsg() { sodium_memzero(session_key.data(), session_key.size()); }

boost::asio::awaitable<std::string> get_rendezvous_key(bool local) {
  std::string key;
  if (local) {
    key = qem_common::config::Config2::get_option("key");
  } else {
    auto options = co_await ipc::get_options_async();
    if (auto it = options.find("key"); it != options.end()) key = it->second;
  }
  // An option that is absent and one that is set to empty text end the same way, with the build's
  // key.
  if (key.empty()) key = zandorix::build::kRendezvousKey;
  co_return key;
}

// Nothing in gives nothing out, as do a wrong prefix and unreadable fields. A field that is absent
// is no failure here: it keeps its default, and the caller's comparison with the offer decides.
std::optional<SignedKeyExchangeParams> parse_signed_kx_params(
    std::optional<std::span<const std::uint8_t>> opened) {
  if (!opened) return std::nullopt;
  auto in = *opened;
  // The size test comes first so that std::equal never reads past the end of a short input.
  if (in.size() < kSignedParamsPrefix.size() ||
      !std::equal(kSignedParamsPrefix.begin(), kSignedParamsPrefix.end(), in.begin()))
    return std::nullopt;
  in = in.subspan(kSignedParamsPrefix.size());
  // The rendezvous messages' reading rules; a later occurrence replaces an earlier
  // one, other fields (a known number with another wire type too) are skipped.
  auto fields = qem_common::rendezvous::read_fields(in);
  if (!fields) return std::nullopt;
  using Wire = qem_common::rendezvous::UnknownField::Wire;
  SignedKeyExchangeParams params;
  for (auto& f : *fields) {
    if (f.number == 1 && f.wire == Wire::LengthDelimited)
      params.public_key = std::move(f.bytes);
    else if (f.number == 2 && f.wire == Wire::Varint)
      params.version = static_cast<std::uint32_t>(f.value);
  }
  return params;
}

// The key pair and the session key are new on each call. The public half and the sealed key go to
// the server, while session_key stays behind for Stream::set_key.
qem_common::Result<SymmetricKeyMsg> create_symmetric_key_msg(
    std::span<const std::uint8_t, 32> server_box_key) {
  SymmetricKeyMsg msg;
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> secret{};
  crypto_box_keypair(msg.client_public_key.data(), secret.data());
  randombytes_buf(msg.session_key.data(), msg.session_key.size());
  // The constant nonce relies on the key pair being new: this pair seals one message and is then
  // gone. Keeping the pair for a second box would repeat a key and nonce combination.
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  // The sealed form is crypto_box_MACBYTES longer than the session key, so sealed_key needs room
  // for both.
  const int rc = crypto_box_easy(msg.sealed_key.data(), msg.session_key.data(),
                                 msg.session_key.size(), nonce.data(), server_box_key.data(),
                                 secret.data());
  // Wiped before the result is looked at, so that the failure path leaves no secret on the stack
  // either.
  sodium_memzero(secret.data(), secret.size());
  if (rc != 0) {
    // `msg` wipes its session key on the way out.
    return make_error(ErrorKind::InvalidData, "Failed to seal the session key for the server");
  }
  return msg;
}

// The stream is held by reference and must outlive the coroutine; the key text is taken by value
// and so survives the suspensions.
boost::asio::awaitable<qem_common::Result<bool>> establish_secure_channel(
    qem_common::stream::Stream& stream, std::string server_key_base64, bool log_secured) {
  // Strict Base64: libsodium alone would read bytes from 0x80 up as alphabet.
  const auto server_key = qem_common::password_security::base64_decode(server_key_base64);
  // The length must match exactly because the span below takes 32 bytes without a check. This also
  // comes before any read, so an unusable key is an error even if the server makes no offer.
  if (!server_key || server_key->size() != crypto_sign_PUBLICKEYBYTES)
    co_return make_error(ErrorKind::InvalidData,
                         "Handshake failed: invalid public key from rendezvous server");
  const std::span<const std::uint8_t, 32> sign_key(
      reinterpret_cast<const std::uint8_t*>(server_key->data()), 32);

  // An empty frame can mean a time-out or a close. Noting the deadline before the wait lets the
  // clock tell them apart: at or past it the result is TimedOut, before it the result is false.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeyExchangeTimeoutMs);
  auto frame = co_await stream.next_timeout(kKeyExchangeTimeoutMs);
  if (!frame) co_return false;  // a read error leaves the connection plain
  if (!frame->has_value()) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return make_error(ErrorKind::TimedOut, qem_common::kDeadlineElapsed);
    co_return false;  // closed by the peer
  }
  const auto bytes = (*frame)->to_vector();
  auto message = qem_common::rendezvous::RendezvousMessage::merge_from(bytes);
  // The frame has been consumed by now, so a caller that gets false cannot read this message from
  // the stream again.
  if (!message || !message->key_exchange()) co_return false;
  const auto& offer = *message->key_exchange();

  if (offer.keys.size() != 1)
    co_return make_error(ErrorKind::InvalidData, "Handshake failed: invalid key exchange message");
  auto box_key = sign_open(offer.keys[0], sign_key);
  if (!box_key) co_return make_error(ErrorKind::InvalidData, "Signature mismatch in key exchange");
  // A valid signature says nothing about length, and both the index 31 and the 32-byte span
  // further down depend on it.
  if (box_key->size() != 32)
    co_return make_error(ErrorKind::InvalidData, "Wrong their public length in key exchange");

  // X25519 ignores the top bit of a public key's last byte, so it can carry a flag. Because the
  // signature covers it, it cannot be cleared on the way: a last byte of 0x85 demands signed
  // parameters, 0x05 leaves them optional.
  const bool required = ((*box_key)[31] & 0x80) != 0;
  if (required || !offer.signed_params.empty()) {
    auto opened = sign_open(offer.signed_params, sign_key);
    std::optional<SignedKeyExchangeParams> params;
    if (opened) params = parse_signed_kx_params(std::span<const std::uint8_t>(*opened));
    if (!params)
      co_return make_error(ErrorKind::InvalidData,
                           "Missing or invalid signed key exchange parameters");
    // offer.version travels unsigned, so it counts only if it equals the signed one. Comparing the
    // key as well refuses parameters that were signed for a different box key.
    if (params->public_key != *box_key || params->version != offer.version)
      co_return make_error(ErrorKind::InvalidData,
                           "Key exchange version or public key does not match its signature");
  }

  auto material = create_symmetric_key_msg(std::span<const std::uint8_t, 32>(box_key->data(), 32));
  if (!material) co_return std::unexpected(material.error());
  // Any non-zero offer is answered with 1, so an offered 3 gives 1 and an offered 0 stays 0.
  const std::uint32_t effective = offer.version != 0 ? 1 : 0;

  qem_common::rendezvous::KeyExchange reply;
  // The order matters, as the keys carry no labels: public key first, sealed session key second.
  reply.keys.emplace_back(material->client_public_key.begin(), material->client_public_key.end());
  reply.keys.emplace_back(material->sealed_key.begin(), material->sealed_key.end());
  reply.version = effective;
  qem_common::rendezvous::RendezvousMessage out;
  out.set_key_exchange(std::move(reply));

  // The reply's own deadline, on the transports that have a send time-out.
  std::optional<std::uint64_t> previous_timeout;
  if (auto* tcp = std::get_if<qem_common::tcp::TcpFrameStream>(&stream.transport())) {
    previous_timeout = tcp->send_timeout();
    tcp->set_send_timeout(kKeyExchangeTimeoutMs);
  } else if (auto* ws = std::get_if<qem_common::websocket::WsStream>(&stream.transport())) {
    previous_timeout = ws->send_timeout();
    ws->set_send_timeout(kKeyExchangeTimeoutMs);
  }
  auto sent = co_await stream.send(out);
  // Restored before `sent` is examined, so a failed send also leaves the stream with its former
  // time-out. Other transports never set previous_timeout and skip this.
  if (previous_timeout) {
    if (auto* tcp = std::get_if<qem_common::tcp::TcpFrameStream>(&stream.transport()))
      tcp->set_send_timeout(*previous_timeout);
    else if (auto* ws = std::get_if<qem_common::websocket::WsStream>(&stream.transport()))
      ws->set_send_timeout(*previous_timeout);
  }
  if (!sent) co_return std::unexpected(sent.error());  // `material` wipes the key

  // The key is installed after the reply is sent, since the server cannot decrypt anything until
  // it has opened the sealed key in that reply. The transcript holds the offered version next to
  // the effective one.
  const qem_common::tcp::KeyExchangeTranscript transcript{
      material->client_public_key, *box_key, offer.version, effective};
  if (auto installed = stream.set_key(material->session_key, true, transcript); !installed)
    co_return std::unexpected(installed.error());
  if (log_secured) ZLOG_INFO(kLogTarget, "Connection secured");
  co_return true;
}

}  // namespace libzandorix::common
