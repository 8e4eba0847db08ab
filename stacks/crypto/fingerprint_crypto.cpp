// The device fingerprint's digest and block cipher (fingerprint/crypto_stack.hpp),
// with OpenSSL.

#include <openssl/evp.h>

#include <memory>

#include "fingerprint/crypto_stack.hpp"

namespace {

using Table = qem_common::fingerprint::detail::CryptoStack;

void sha512(const std::uint8_t* data, std::size_t size, std::uint8_t* digest) {
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_sha512(), nullptr);
}

// ECB of a single block, no padding.
bool aes128_block(const std::uint8_t* block, const std::uint8_t* key, std::uint8_t* out) {
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  // With a 16-byte key and one whole block neither call can fail but for want of
  // memory.
  return EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &len, block, 16) == 1 && len == 16;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const Table zandorix_crypto_stack;
const Table zandorix_crypto_stack = {
    .sha512 = &sha512,
    .aes128_block = &aes128_block,
};
}
