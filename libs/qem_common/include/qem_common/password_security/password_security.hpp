#pragma once

// Secrets at rest: values sealed with the machine key (libsodium secret box) and
// their text form, "00" followed by standard Base64 of the sealed bytes. The machine
// key is made from the machine UID for each operation and wiped after it.
//
// Sealed bytes: 0x01, a fresh 24-byte nonce, then the secret-box output
// (16-byte authenticator + cipher bytes). Older files also hold the bare secret-box
// output made with an all-zero nonce; those still open, and are never written.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::password_security {

// Character limits for `encrypt_str` (counted in Unicode scalar values).
inline constexpr std::size_t kSecretCharLimit = 128;
inline constexpr std::size_t kTrustedDevicesCharLimit = 0x100000;

// Where the device's Ed25519 public key comes from. The key-pair code installs it;
// until then both are absent.
struct DevicePublicKeySource {
  // The public key of the cached pair, else of the pair in the main config file;
  // never generates one. Opening uses it as the last key to try.
  std::function<std::optional<std::string>()> for_open;
  // The device's public key, generating and storing a pair when there is none:
  // what `qem_common::machine_uid` gives when the platform UUID cannot be read.
  std::function<std::string()> for_uid;
};
void set_device_public_key_source(DevicePublicKeySource source);
// The installed source's `for_open`, or nothing.
std::optional<std::string> device_public_key_for_open();
// The installed source's `for_uid`, or the empty text.
std::string device_public_key_for_uid();

// seal = true: the sealed bytes of `bytes` under the machine key; nothing when the
// platform UUID cannot be read (sealing never falls back to the public key, which
// is not secret). seal = false: the opened bytes, trying the machine key (versioned
// form, then zero nonce), then the key made from the device public key; nothing
// when no key opens it.
std::optional<std::string> machine_secretbox(std::string_view bytes, bool seal);

// True for "00" + strict Base64 of at least 16 bytes.
bool looks_sealed(std::string_view text);

// The sealed secret form of `text`. The empty text gives the empty text; a text
// that already looks sealed is given back unchanged (logged "Duplicate
// encryption!"). Fails, and nothing is sealed, when `text` has more than `limit`
// characters or no machine key can be had: callers keep what the file held.
Result<std::string> encrypt_str(std::string_view text, std::size_t limit);

struct DecryptedText {
  std::string text;           // opened plain text, or the input unchanged
  bool decrypted = false;     // a sealed form that opened
  bool should_store = false;  // plain text that the next store should seal
  bool operator==(const DecryptedText&) const = default;
};
// Opens a stored text: a sealed form that opens gives its plain text (invalid UTF-8
// replaced by U+FFFD); anything else comes back unchanged.
DecryptedText decrypt_str(std::string_view stored);

// The text to store for plain secret `plain` when the file holds `stored`: `stored`
// itself when it opens to exactly `plain` (an unchanged secret leaves the file
// unchanged), else `encrypt_str(plain, kSecretCharLimit)` with its failures.
Result<std::string> encrypt_if_changed(std::string_view plain, std::string_view stored);

// Standard alphabet with '=' fill; decoding is strict (no character outside the
// alphabet, none ignored, the whole text consumed, the fill required, no stray
// bits).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Secrets are wiped by the one helper beside Secret.
using qem_common::wipe;

}  // namespace qem_common::password_security
