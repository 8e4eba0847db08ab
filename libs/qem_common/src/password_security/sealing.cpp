/*
 * Seals secrets with libsodium's secretbox under a key made from the machine UID, and opens them
 * again. encrypt_str turns text into "00" plus the base64 of a versioned box; decrypt_str reverses
 * that and hands back unchanged what it cannot open. Both go through machine_secretbox, which
 * seals with the platform UID alone but on opening also tries the device public key. That key
 * comes from callbacks that set_device_public_key_source puts into a slot behind a mutex.
 */
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "qem_common/utf8.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace qem_common::password_security {
namespace {

constexpr std::string_view kLogTarget = "qem_common::password_security";

constexpr std::uint8_t kVersionMarker = 0x01;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;         // 24
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;             // 16
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;             // 32
// Layout of a versioned box: marker at byte 0, nonce at 1 to 24, then MAC and ciphertext. A
// 10-byte text therefore seals to 51 bytes.
constexpr std::size_t kVersionedOverhead = 1 + kNonceBytes + kMacBytes;  // 41
constexpr std::string_view kSealedPrefix = "00";

struct KeySourceSlot {
  std::mutex mutex;
  DevicePublicKeySource source;
};

KeySourceSlot& key_source_slot() {
  static auto* slot = new KeySourceSlot;
  return *slot;
}

bool is_base64_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool sodium_ready() {
  // sodium_init gives 0 on the first success, 1 when already initialised and -1 on failure. It
  // runs once here, so a failure is remembered too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The machine key rule: the UID's first 32 bytes, zero-filled when it is shorter.
// Wiped on destruction.
class Key {
 public:
  explicit Key(std::string_view uid) {
    bytes_.fill(0);
    std::memcpy(bytes_.data(), uid.data(), std::min(uid.size(), bytes_.size()));
  }
  ~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeyBytes> bytes_;
};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::optional<std::string> open_box(std::string_view box, const unsigned char* nonce,
                                    const Key& key) {
  // Keeps the subtraction below from wrapping. A box of exactly 16 bytes is allowed and opens to
  // an empty text.
  if (box.size() < kMacBytes) return std::nullopt;
  std::string plain(box.size() - kMacBytes, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), u8(box),
                                 box.size(), nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

// The versioned form first, then the whole value as a zero-nonce box.
std::optional<std::string> open_with(std::string_view value, const Key& key) {
  // A zero-nonce box can begin with the marker byte by chance, so a failed versioned open falls
  // through to the second form instead of ending here.
  if (value.size() >= kVersionedOverhead && static_cast<std::uint8_t>(value[0]) == kVersionMarker) {
    if (auto plain = open_box(value.substr(1 + kNonceBytes), u8(value.substr(1)), key)) {
      return plain;
    }
  }
  static constexpr std::array<unsigned char, kNonceBytes> kZeroNonce{};
  return open_box(value, kZeroNonce.data(), key);
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): a two-byte letter such as
// "é" counts as one.
std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

void set_device_public_key_source(DevicePublicKeySource source) {
  auto& slot = key_source_slot();
  std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

std::optional<std::string> device_public_key_for_open() {
  std::function<std::optional<std::string>()> f;
  {
    auto& slot = key_source_slot();
    std::lock_guard lock(slot.mutex);
    // The callback is copied under the lock and called after its release, so it may itself replace
    // the source without a deadlock. An unset callback gives nothing.
    f = slot.source.for_open;
  }
  return f ? f() : std::nullopt;
}

std::string device_public_key_for_uid() {
  std::function<std::string()> f;
  {
    auto& slot = key_source_slot();
    std::lock_guard lock(slot.mutex);
    f = slot.source.for_uid;
  }
  return f ? f() : std::string();
}

std::optional<std::string> machine_secretbox(std::string_view bytes, bool seal) {
  if (!sodium_ready()) return std::nullopt;
  std::optional<std::string> uid = platform_machine_uid();
  if (seal) {
    // Sealing has no fallback key: without a platform UID it fails, and encrypt_str reports that
    // as an error.
    if (!uid) return std::nullopt;
    Key key(*uid);
    std::string out(1 + kNonceBytes + kMacBytes + bytes.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    p[0] = kVersionMarker;
    // A fresh nonce for each box, so the same text seals to different bytes each time; open_with
    // reads the nonce back from the box.
    randombytes_buf(p + 1, kNonceBytes);
    crypto_secretbox_easy(p + 1 + kNonceBytes, u8(bytes), bytes.size(), p + 1, key.data());
    return out;
  }
  if (uid) {
    Key key(*uid);
    if (auto plain = open_with(bytes, key)) return plain;
  }
  // Values sealed by older builds while the platform UUID could not be read.
  std::optional<std::string> public_key = device_public_key_for_open();
  if (!public_key) return std::nullopt;
  if (uid && *public_key == *uid) return std::nullopt;  // that key was just tried
  Key fallback(*public_key);
  return open_with(bytes, fallback);
}

std::string base64_encode(std::string_view bytes) {
  // The length counts the terminating NUL: 5 bytes give 9, of which 8 are kept.
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, u8(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // libsodium's decoder reads some bytes outside the alphabet (those from 0x80
  // up) as alphabet characters; nothing but the alphabet and the fill may pass.
  if (!std::all_of(text.begin(), text.end(), is_base64_char)) return std::nullopt;
  // An upper bound for the decoded size: 8 characters reserve 9 bytes and need at most 6. The
  // extra 3 cover the rounding down of the division.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t out_len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early; comparing that
  // pointer with the end of the text is what refuses leftovers such as characters after the
  // padding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &out_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

// Judges the shape only and opens nothing. The shortest match is 26 characters: "00" and the 24
// that encode 16 bytes.
bool looks_sealed(std::string_view text) {
  if (text.size() < 3 || !text.starts_with(kSealedPrefix)) return false;
  auto bytes = base64_decode(text.substr(kSealedPrefix.size()));
  return bytes && bytes->size() >= kMacBytes;
}

Result<std::string> encrypt_str(std::string_view text, std::size_t limit) {
  if (text.empty()) return std::string();
  // Tested before the length limit, because a sealed text is longer than its plain text and could
  // exceed a limit the plain text met.
  if (looks_sealed(text)) {
    ZLOG_ERROR(kLogTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (char_count(text) > limit) {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("secret is longer than {} characters", limit));
  }
  auto sealed = machine_secretbox(text, true);
  if (!sealed) {
    return make_error(ErrorKind::Other, "no machine key: the machine UID cannot be read");
  }
  return std::string(kSealedPrefix) + base64_encode(*sealed);
}

DecryptedText decrypt_str(std::string_view stored) {
  if (stored.empty()) return {};
  if (stored.size() > 2 && stored.starts_with(kSealedPrefix)) {
    if (auto bytes = base64_decode(stored.substr(kSealedPrefix.size()))) {
      if (auto plain = machine_secretbox(*bytes, false)) {
        // Stored texts replace each maximal ill-formed prefix, not each byte.
        DecryptedText out{lossy_utf8_by_prefix(*plain), true, false};
        wipe(*plain);
        return out;
      }
    }
  }
  // Text that did not open comes back as stored. The last flag tells the two cases apart: true for
  // text without the sealed shape, false for text that has it but could not be opened.
  return {std::string(stored), false, !looks_sealed(stored)};
}

// Sealing draws a new nonce each time, so equality can only be seen by opening the stored value.
// Keeping it when the text is the same avoids a needless change in storage; a stored value that
// does not open counts as changed.
Result<std::string> encrypt_if_changed(std::string_view plain, std::string_view stored) {
  DecryptedText opened = decrypt_str(stored);
  const bool unchanged = opened.decrypted && opened.text == plain;
  wipe(opened.text);
  if (unchanged) return std::string(stored);
  return encrypt_str(plain, kSecretCharLimit);
}


}  // namespace qem_common::password_security
