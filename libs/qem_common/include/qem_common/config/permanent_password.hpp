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

struct OpenedText {
  std::string text;           // the opened text, or the input unchanged
  bool decrypted = false;     // a "01" text that opened
  bool should_store = false;  // true for every text that did not open
};
// Opens a "01" text: "01" + strict Base64 of sealed bytes that open with the machine
// key (or the fallback key). Invalid UTF-8 in the opened text becomes U+FFFD.
OpenedText decrypt_v01(std::string_view text);

// The hash of a current hash form (a "01" text opening to "00" + Base64 of exactly
// 32 bytes), else nothing.
std::optional<PasswordHash> parse_hash_storage(std::string_view storage);

// The current hash form of `password` with `salt`; nothing when it cannot be sealed
// (no machine key).
std::optional<std::string> make_hash_storage(std::string_view password, std::string_view salt);

// "00" + Base64 of exactly 32 bytes, as the inner text of the current form and a
// preset hash are written: those bytes, else nothing.
std::optional<PasswordHash> parse_inner_hash(std::string_view text);

// True when the storage is sealed under a key this machine does not have: a "00"
// text that looks sealed, or a "01" text whose rest is Base64 of at least 16 bytes,
// that does not open. Such storage is never taken as a plain password and is
// written back unchanged.
bool is_foreign_storage(std::string_view storage);

// Whether the storage gives a usable permanent password (see the stored forms
// above; a current hash form needs a non-empty salt). Storage sealed under another
// machine's key is not usable.
bool classify_storage(std::string_view storage, bool salt_non_empty);

}  // namespace permanent_password

}  // namespace qem_common::config
