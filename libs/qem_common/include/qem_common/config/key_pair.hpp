#pragma once

// The device's Ed25519 key pair as the `key_pair` field of `Config` holds it, and
// the process-wide cache KEY_PAIR behind `Config::get_key_pair`.
//
// Lock order: a record lock (CONFIG, CONFIG2) may be held when KEY_PAIR's mutex is
// taken, never the other way round; while KEY_PAIR is held only the main config
// file is read, CONFIG's lock is never taken.

#include <optional>
#include <string>

#include "qem_common/secret.hpp"

namespace qem_common::config {

struct KeyPair {
  // libsodium's Ed25519 form for a generated pair: the 32-byte seed followed by the
  // 32-byte public key. Pairs read from the file are taken as they are.
  Secret secret_key;
  std::string public_key;

  KeyPair() = default;
  KeyPair(Secret secret, std::string pub)
      : secret_key(std::move(secret)), public_key(std::move(pub)) {}

  bool operator==(const KeyPair&) const = default;
};

namespace key_pair {

// Ed25519 sizes of a generated pair.
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;

// Empties KEY_PAIR when it holds a pair that differs from `pair` in either half
// (logged "key pair cache invalidated"). `Config::set` calls it after releasing
// CONFIG.
void invalidate_if_differs(const KeyPair& pair);

// Registers the key pair with the sealing code as the device public-key source
// (the fallback key of opening, and the machine UID's stand-in). Done when the
// program starts; tests that replaced the source call it again.
void install_public_key_source();

// The public key for opening sealed values: the cached pair's, else the pair in the
// main config file (which then fills the cache); never generates one.
std::optional<std::string> public_key_for_open();

}  // namespace key_pair

namespace test_hooks {
// Waits until every store thread started by `Config::get_key_pair` has stored.
void wait_for_key_pair_stores();
// The cached pair, if any (tests only).
std::optional<KeyPair> cached_key_pair();
}  // namespace test_hooks

}  // namespace qem_common::config
