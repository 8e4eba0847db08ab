/*
 * Encrypts and authenticates frames with libsodium's secretbox and derives a separate key for each
 * direction from one session key. A SealState numbers the frames it seals and opens with two
 * counters, and each number becomes the nonce. Nonces are not sent, so both ends must handle the
 * same frames in the same order. Keys live in SecretKey, which is moved between owners and wiped
 * when left behind or destroyed.
 */
#include "qem_common/tcp/seal_state.hpp"

#include <sodium.h>

#include <cstring>

#include "qem_common/secret.hpp"

namespace qem_common::tcp {

namespace {

// An array without a terminating zero, so sizeof feeds exactly these 8 bytes to the hash.
constexpr char kSplitLabel[8] = {'z', 'x', 'k', 'x', '-', 's', 'p', 'l'};
constexpr std::uint8_t kDirectionClientToServer = 1;
constexpr std::uint8_t kDirectionServerToClient = 2;

static_assert(crypto_secretbox_MACBYTES == kSealOverhead);
static_assert(crypto_secretbox_KEYBYTES == kKeyBytes);
static_assert(crypto_secretbox_NONCEBYTES == 24);

// Picks libsodium's fastest implementations; safe to call from any thread, any
// number of times.
void ensure_sodium() {
  // sodium_init returns 1 when the library was already set up, so only a negative result means
  // failure.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kKeyBytes> key) {
  std::memcpy(bytes_.data(), key.data(), kKeyBytes);
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // On self-assignment the wipe below would erase the key just stored.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() { qem_common::wipe(bytes_.data(), bytes_.size()); }

std::array<std::uint8_t, 24> seal_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 24> nonce{};
  // Little-endian in the first 8 bytes, the other 16 stay zero: counter 258 gives 2, 1, 0 and so
  // on.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

SealState::SealState(Variant variant, SecretKey send_key, SecretKey receive_key)
    : variant_(variant), send_key_(std::move(send_key)), receive_key_(std::move(receive_key)) {
  ensure_sodium();
}

SealState SealState::single(std::span<std::uint8_t, kKeyBytes> key) {
  SecretKey k{std::span<const std::uint8_t, kKeyBytes>(key)};
  // The copy above must come first, because this clears the caller's bytes.
  qem_common::wipe(key);
  return SealState(Variant::Single, std::move(k), SecretKey());
}

SealState SealState::split(SecretKey send_key, SecretKey receive_key) {
  return SealState(Variant::Split, std::move(send_key), std::move(receive_key));
}

// The caller provides payload.size() + kSealOverhead bytes at out: the tag comes first, then the
// ciphertext, so 100 bytes become 116. The counter is raised before use, so the first frame has
// number 1.
void SealState::seal_into(std::span<const std::uint8_t> payload, std::uint8_t* out) {
  ++send_counter_;
  const auto nonce = seal_nonce(send_counter_);
  // Cannot fail for in-range lengths: secretbox only refuses messages near 2^64.
  crypto_secretbox_easy(out, payload.data(), payload.size(), nonce.data(), send_key_.data());
}

std::vector<std::uint8_t> SealState::seal(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(payload.size() + kSealOverhead);
  seal_into(payload, out.data());
  return out;
}

Result<void> SealState::open(bytes_codec::ByteBuffer& frame) {
  // Sealing yields at least kSealOverhead bytes, so a frame this short was not sealed; it passes
  // unchanged and takes no number.
  if (frame.size() <= 1) return {};
  // Counted before the checks, so a frame that fails to open still uses up its number.
  ++receive_counter_;
  if (frame.size() < kSealOverhead) return make_error(ErrorKind::Other, kDecryptionError);
  const auto nonce = seal_nonce(receive_counter_);
  // A Single state keeps its one key in send_key_ and leaves receive_key_ default-constructed.
  const SecretKey& key = variant_ == Variant::Split ? receive_key_ : send_key_;
  // Opening in place is safe: the tag is verified before any byte is moved, so a
  // frame that fails keeps its bytes.
  if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(),
                                 key.data()) != 0) {
    return make_error(ErrorKind::Other, kDecryptionError);
  }
  // The plaintext now starts at the front; the leftover tail is cut off.
  frame.truncate(frame.size() - kSealOverhead);
  return {};
}

Result<SecretKey> derive_direction_key(std::span<const std::uint8_t, kKeyBytes> session_key,
                                       std::uint8_t direction,
                                       const KeyExchangeTranscript& transcript) {
  // The hash below reads exactly kKeyBytes from each public key.
  if (transcript.client_public_key.size() != kKeyBytes ||
      transcript.server_public_key.size() != kKeyBytes) {
    return make_error(ErrorKind::Other, kTranscriptKeyLength);
  }
  ensure_sodium();
  std::uint8_t versions[8];
  put_le32(versions, transcript.offered_version);
  put_le32(versions + 4, transcript.effective_version);

  crypto_generichash_state state;
  SecretKey out;
  bool ok = crypto_generichash_init(&state, session_key.data(), session_key.size(), kKeyBytes) == 0;
  ok = ok && crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(kSplitLabel),
                                       sizeof kSplitLabel) == 0;
  // The one input that differs between the two keys of a session; the rest must match on both
  // ends.
  ok = ok && crypto_generichash_update(&state, &direction, 1) == 0;
  ok = ok && crypto_generichash_update(&state, versions, sizeof versions) == 0;
  ok = ok && crypto_generichash_update(&state, transcript.client_public_key.data(), kKeyBytes) == 0;
  ok = ok && crypto_generichash_update(&state, transcript.server_public_key.data(), kKeyBytes) == 0;
  ok = ok && crypto_generichash_final(&state, out.data(), kKeyBytes) == 0;
  // The hash state holds the key schedule.
  qem_common::wipe(&state, sizeof state);
  if (!ok) return make_error(ErrorKind::Other, kKeyDerivationFailed);
  return out;
}

Result<SealState> split_session_keys(std::span<std::uint8_t, kKeyBytes> session_key,
                                     bool is_client, const KeyExchangeTranscript& transcript) {
  // Wipes the caller's session key on every return, failures included.
  struct WipeOnExit {
    std::span<std::uint8_t, kKeyBytes> key;
    ~WipeOnExit() { qem_common::wipe(key); }
  } wipe{session_key};

  const std::span<const std::uint8_t, kKeyBytes> key(session_key);
  auto key1 = derive_direction_key(key, kDirectionClientToServer, transcript);
  if (!key1) return std::unexpected(key1.error());
  auto key2 = derive_direction_key(key, kDirectionServerToClient, transcript);
  if (!key2) return std::unexpected(key2.error());  // key1 wipes itself
  // key1 protects client to server traffic, so the client sends with it and the server receives
  // with it.
  if (is_client) return SealState::split(std::move(*key1), std::move(*key2));
  return SealState::split(std::move(*key2), std::move(*key1));
}

}  // namespace qem_common::tcp
