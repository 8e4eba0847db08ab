#pragma once

// Sealing of the payloads of one stream after the key exchange: a secret box per
// payload whose nonce is a per-direction packet counter, so no nonce travels. For
// key-exchange version 1 the session key is split into a send and a receive key by
// a keyed hash over the exchange's transcript.
//
// Threading: a SealState belongs to one stream and is used by the one task that owns
// the stream; sealing and opening both advance counters, so no two tasks may share
// it. No lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/error.hpp"

namespace qem_common::tcp {

inline constexpr std::size_t kKeyBytes = 32;
// Tag bytes in front of every sealed payload.
inline constexpr std::size_t kSealOverhead = 16;

inline constexpr const char* kDecryptionError = "decryption error";
inline constexpr const char* kTranscriptKeyLength =
    "key exchange transcript has a public key of the wrong length";
inline constexpr const char* kKeyDerivationFailed = "key derivation failed";

// A 32-byte key that wipes itself when it is dropped, overwritten or moved from.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  // Copies `key`; the caller still wipes its own copy.
  explicit SecretKey(std::span<const std::uint8_t, kKeyBytes> key);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, kKeyBytes> span() const { return std::span<const std::uint8_t, kKeyBytes>(bytes_); }
  void wipe();

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_;
};

// Borrowed from the key exchange for the duration of one call.
struct KeyExchangeTranscript {
  // The client's ephemeral box public key; 32 bytes for the split.
  std::span<const std::uint8_t> client_public_key;
  // The server's public key from its signed parameters; 32 bytes for the split.
  std::span<const std::uint8_t> server_public_key;
  // The version the server offered in its KeyExchange.
  std::uint32_t offered_version = 0;
  // The version both sides use (0 or 1).
  std::uint32_t effective_version = 0;
};

class SealState {
 public:
  enum class Variant { Single, Split };

  // Version 0: one key for both directions, both counters at 0. Copies the key and
  // wipes the caller's buffer.
  static SealState single(std::span<std::uint8_t, kKeyBytes> key);
  // Version 1 (see split_session_keys): separate keys, both counters at 0.
  static SealState split(SecretKey send_key, SecretKey receive_key);

  SealState(SealState&&) noexcept = default;
  SealState& operator=(SealState&&) noexcept = default;
  SealState(const SealState&) = delete;
  SealState& operator=(const SealState&) = delete;
  ~SealState() = default;  // the keys wipe themselves

  // Advances the send counter and returns tag + ciphertext (payload size + 16).
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> payload);
  // The same, written to `out`, which holds payload.size() + kSealOverhead bytes
  // and must not overlap `payload`.
  void seal_into(std::span<const std::uint8_t> payload, std::uint8_t* out);

  // Opens a received frame in place. Frames of 0 or 1 byte come from a peer that
  // did not seal them: they pass unchanged and no counter moves. Otherwise the
  // receive counter advances (also when opening fails) and a frame that does not
  // open is "decryption error" (kind other), its bytes left as they were.
  Result<void> open(bytes_codec::ByteBuffer& frame);

  Variant variant() const { return variant_; }
  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t receive_counter() const { return receive_counter_; }

 private:
  SealState(Variant variant, SecretKey send_key, SecretKey receive_key);

  Variant variant_;
  SecretKey send_key_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t receive_counter_ = 0;
  // Split variant only; unused (zero) in the single variant.
  SecretKey receive_key_;
};

// The 24-byte nonce of packet `counter`: the counter as 8 little-endian bytes, then
// 16 zero bytes.
std::array<std::uint8_t, 24> seal_nonce(std::uint64_t counter);

// One direction's key: keyed BLAKE2b (32-byte output) over "zxkx-spl", the direction
// byte, both versions (little-endian) and both public keys.
Result<SecretKey> derive_direction_key(std::span<const std::uint8_t, kKeyBytes> session_key,
                                       std::uint8_t direction,
                                       const KeyExchangeTranscript& transcript);

// The split state of key-exchange version 1: the client sends with the key of
// direction 1 and receives with that of direction 2; the other side the reverse.
// Wipes `session_key` on every path.
Result<SealState> split_session_keys(std::span<std::uint8_t, kKeyBytes> session_key,
                                     bool is_client, const KeyExchangeTranscript& transcript);

}  // namespace qem_common::tcp
