#pragma once

// The two primitives of the device fingerprint (qem_common/fingerprint/) that
// OpenSSL gives, reached in the network stacks module (qem_common/stacks.hpp);
// everything else about the fingerprint is the program's.

#include <cstddef>
#include <cstdint>

#include "qem_common/error.hpp"
#include "qem_common/stacks.hpp"

namespace qem_common::fingerprint::detail {

struct CryptoStack {
  // The SHA-512 digest of `size` bytes at `data`, 64 bytes into `digest`.
  void (*sha512)(const std::uint8_t* data, std::size_t size, std::uint8_t* digest);
  // One 16-byte block under a 16-byte key with AES-128, without chaining or
  // padding; false only for want of memory.
  bool (*aes128_block)(const std::uint8_t* block, const std::uint8_t* key, std::uint8_t* out);
};

inline constexpr const char* kCryptoStackSymbol = "zandorix_crypto_stack";

// The module's table, the module opened first.
inline Result<const CryptoStack*> crypto_stack() {
  return stacks::table<CryptoStack>(kCryptoStackSymbol);
}

}  // namespace qem_common::fingerprint::detail
