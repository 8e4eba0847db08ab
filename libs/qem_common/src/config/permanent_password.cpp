#include "qem_common/config/permanent_password.hpp"

#include <sodium.h>

#include <vector>

namespace qem_common::config {

namespace {

// The alphabet cut into its UTF-8 characters (a lead byte and its continuation
// bytes).
std::vector<std::string_view> characters_of(std::string_view alphabet) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < alphabet.size()) {
    std::size_t j = i + 1;
    while (j < alphabet.size() && (static_cast<unsigned char>(alphabet[j]) & 0xC0) == 0x80) ++j;
    out.push_back(alphabet.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string random_string(std::size_t n, std::string_view alphabet) {
  const auto chars = characters_of(alphabet);
  std::string out;
  if (chars.empty()) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    out.append(chars[r % chars.size()]);
  }
  return out;
}

namespace permanent_password {

PasswordHash hash_password(std::string_view password, std::string_view salt) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()),
                            salt.size());
  PasswordHash hash{};
  crypto_hash_sha256_final(&state, hash.data());
  sodium_memzero(&state, sizeof state);
  return hash;
}

std::string new_salt() { return random_string(kSaltLength, kSaltAlphabet); }

}  // namespace permanent_password

}  // namespace qem_common::config
