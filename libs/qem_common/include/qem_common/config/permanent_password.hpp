#pragma once

// The stored forms of the permanent password (the `password` field of `Config`,
// with its `salt`):
// - empty: no permanent password;
// - current hash form: "01" + Base64 of the machine-sealed bytes of the inner text
//   "00" + Base64(SHA-256(password bytes, then salt bytes)); 118 characters, usable
//   only with a non-empty salt;
// - legacy sealed form: the "00" sealed secret form of the plain password;
// - legacy plain form: any other text, the password itself.
// In memory a legacy sealed value is held opened (plain); the file holds it sealed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qem_common::config {

// Alphabets of the random texts: digits, and 32 characters without "0", "1", "l"
// and "o" (salts and one-time passwords).
inline constexpr std::string_view kDigitAlphabet = "0123456789";
inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

// `n` characters, each the alphabet's character at (64 random bits from the secure
// random source) modulo the alphabet's length. The alphabet is a list of UTF-8
// characters; the empty alphabet gives the empty text.
std::string random_string(std::size_t n, std::string_view alphabet);

namespace permanent_password {

inline constexpr std::size_t kSaltLength = 32;
inline constexpr std::size_t kHashBytes = 32;
// "01" + Base64 of 1 + 24 + 16 + 46 sealed bytes.
inline constexpr std::size_t kHashStorageLength = 118;

using PasswordHash = std::array<std::uint8_t, kHashBytes>;

// SHA-256 of the password bytes followed by the salt bytes.
PasswordHash hash_password(std::string_view password, std::string_view salt);

// A new 32-character salt over kSaltAlphabet.
std::string new_salt();

}  // namespace permanent_password

}  // namespace qem_common::config
