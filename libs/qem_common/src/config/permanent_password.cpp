/*
 * Creates, reads and judges the stored permanent password, and applies the rules for changing it
 * and its salt. A new password is hashed with the salt, encoded, sealed with a machine-bound
 * secret box and encoded again; the parsing functions undo those layers in reverse. The Config
 * methods work on the live record under its mutex and fall back to a preset only while nothing is
 * stored. Because the hash depends on the salt, the two are read together and a salt in use is not
 * replaced. Decrypted text is wiped once it has been examined.
 */
#include "qem_common/config/permanent_password.hpp"

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "qem_common/utf8.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace qem_common::config {

namespace {

// The alphabet cut into its UTF-8 characters (a lead byte and its continuation
// bytes).
std::vector<std::string_view> characters_of(std::string_view alphabet) {
  // Pieces are views into `alphabet`, which must outlive them. A stray continuation byte at the
  // very start becomes a piece of its own.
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

// `n` counts characters, not bytes, so a multi-byte alphabet gives a longer string. An empty
// alphabet gives an empty string, which also avoids a division by zero below.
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

// Password first, then salt, with no separator. The order is part of the stored format: swapping
// the two would make every existing hash fail to match.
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

namespace {

constexpr std::string_view kLogTarget = "qem_common::config::permanent_password";
constexpr std::string_view kCurrentPrefix = "01";
constexpr std::string_view kInnerPrefix = "00";
// The shortest sealed value (a bare secret-box authenticator).
constexpr std::size_t kMinSealedBytes = 16;

namespace ps = password_security;

// A view into `hash`, valid only while that array lives and is not yet zeroed.
std::string_view as_text(const PasswordHash& hash) {
  return {reinterpret_cast<const char*>(hash.data()), hash.size()};
}

// "01" + strict Base64 of at least the bytes any sealed value has.
bool looks_current(std::string_view storage) {
  // Judges the shape only, without decrypting. This lets callers tell a value sealed elsewhere
  // from a typed password that happens to begin with "01".
  if (storage.size() < 3 || !storage.starts_with(kCurrentPrefix)) return false;
  auto bytes = ps::base64_decode(storage.substr(kCurrentPrefix.size()));
  return bytes && bytes->size() >= kMinSealedBytes;
}

// Logged once per process: the storage does not change while the process runs
// unless someone sets a new password.
std::atomic<bool>& foreign_current_logged() {
  // Kept outside the function that logs so that reset_foreign_storage_log can clear it.
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

}  // namespace

// Opens the outer layer. On any failure (prefix, Base64 or secret box) the input comes back
// unchanged with `decrypted` false, so callers must test that flag before using the text.
OpenedText decrypt_v01(std::string_view text) {
  if (text.size() >= 3 && text.starts_with(kCurrentPrefix)) {
    if (auto bytes = ps::base64_decode(text.substr(kCurrentPrefix.size()))) {
      if (auto plain = ps::machine_secretbox(*bytes, false)) {
        // Stored texts replace each maximal ill-formed prefix, not each byte.
        OpenedText out{lossy_utf8_by_prefix(*plain), true, false};
        ps::wipe(*plain);
        return out;
      }
    }
  }
  return {std::string(text), false, true};
}

// Reads the inner layer, "00" followed by the Base64 of a hash. Presets that come with a salt use
// this form directly, without the sealed outer layer.
std::optional<PasswordHash> parse_inner_hash(std::string_view text) {
  if (text.size() < 2 || !text.starts_with(kInnerPrefix)) return std::nullopt;
  auto bytes = ps::base64_decode(text.substr(kInnerPrefix.size()));
  // The exact length must be checked before the copy, which would otherwise overrun the fixed
  // array or leave part of it zero.
  if (!bytes || bytes->size() != kHashBytes) return std::nullopt;
  PasswordHash hash{};
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(hash.data()));
  ps::wipe(*bytes);
  return hash;
}

// Gives a hash only when both layers open. Nothing means plain text, another format, a foreign key
// or damage alike; classify_storage tells these apart.
std::optional<PasswordHash> parse_hash_storage(std::string_view storage) {
  if (storage.size() <= 1 || !storage.starts_with(kCurrentPrefix)) return std::nullopt;
  OpenedText opened = decrypt_v01(storage);
  if (!opened.decrypted) return std::nullopt;
  auto hash = parse_inner_hash(opened.text);
  ps::wipe(opened.text);
  return hash;
}

// The result is "01" + Base64(seal("00" + Base64(hash))). A 32-byte hash encodes to 44 characters,
// so the inner text has 46. Nothing is returned when sealing fails, and the caller then keeps the
// old password.
std::optional<std::string> make_hash_storage(std::string_view password, std::string_view salt) {
  PasswordHash hash = hash_password(password, salt);
  std::string inner = std::string(kInnerPrefix) + ps::base64_encode(as_text(hash));
  sodium_memzero(hash.data(), hash.size());
  if (inner.size() > ps::kSecretCharLimit) return std::nullopt;  // 46 characters never are
  auto sealed = ps::machine_secretbox(inner, true);
  ps::wipe(inner);
  if (!sealed) return std::nullopt;
  return std::string(kCurrentPrefix) + ps::base64_encode(*sealed);
}

// True only for a value that has a sealed shape but does not open here. Plain text and values that
// open are both false.
bool is_foreign_storage(std::string_view storage) {
  if (ps::looks_sealed(storage)) {
    ps::DecryptedText opened = ps::decrypt_str(storage);
    ps::wipe(opened.text);
    return !opened.decrypted;
  }
  if (looks_current(storage)) {
    OpenedText opened = decrypt_v01(storage);
    ps::wipe(opened.text);
    return !opened.decrypted;
  }
  return false;
}

// Whether the storage holds a usable password. The tests run from the most specific form to the
// loosest, since plain text, accepted last, could be mistaken for any of the earlier ones.
bool classify_storage(std::string_view storage, bool salt_non_empty) {
  if (storage.empty()) return false;
  // A hash without its salt can never be matched, so it counts as no password.
  if (parse_hash_storage(storage)) return salt_non_empty;
  // Reached when the value is no readable hash. If it opens, its content is wrong; if it only has
  // the sealed shape, the key is foreign. A plain password such as "01234" is neither, as "234" is
  // not strict Base64, and goes on to the older forms.
  if (storage.size() >= 2 && storage.starts_with(kCurrentPrefix)) {
    OpenedText opened = decrypt_v01(storage);
    ps::wipe(opened.text);
    if (opened.decrypted) {
      ZLOG_ERROR(kLogTarget,
                 "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
    if (looks_current(storage)) {
      // exchange returns the earlier value, so just one of several concurrent callers logs.
      if (!foreign_current_logged().exchange(true)) {
        ZLOG_ERROR(kLogTarget,
                   "Permanent password storage is sealed under another machine's key; "
                   "no permanent password is usable");
      }
      return false;
    }
  }
  ps::DecryptedText opened = ps::decrypt_str(storage);
  ps::wipe(opened.text);
  // Text that did not open is accepted as a plain password unless it has the sealed shape.
  if (opened.decrypted || !ps::looks_sealed(storage)) return true;
  ZLOG_ERROR(kLogTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

}  // namespace permanent_password

namespace detail {
void reset_foreign_storage_log() { permanent_password::foreign_current_logged().store(false); }
}  // namespace detail

namespace {

constexpr std::string_view kConfigTarget = "qem_common::config";
namespace pp = permanent_password;
namespace ps = password_security;

// Exactly "Y" switches it on; a missing key or another value leaves it off.
bool builtin_switch_on(std::string_view key) {
  return BUILTIN_SETTINGS().get(key) == std::optional<std::string>("Y");
}

// Whether `preset` (with `preset_salt`) is usable as a permanent password.
bool preset_usable(std::string_view preset, std::string_view preset_salt) {
  if (preset.empty()) return false;
  // Without a salt the preset is plain text and any non-empty value will do; with one it must be
  // an encoded hash.
  return preset_salt.empty() || pp::parse_inner_hash(preset).has_value();
}

// An empty password never matches, so a request to clear the password is not mistaken for the
// preset.
bool matches_preset(std::string_view password, std::string_view preset,
                    std::string_view preset_salt) {
  if (password.empty() || preset.empty()) return false;
  if (preset_salt.empty()) return password == preset;
  auto expected = pp::parse_inner_hash(preset);
  if (!expected) return false;
  pp::PasswordHash actual = pp::hash_password(password, preset_salt);
  // crypto_verify_32 compares in constant time, so timing does not show how many leading bytes
  // agree.
  const bool same = crypto_verify_32(actual.data(), expected->data()) == 0;
  sodium_memzero(actual.data(), actual.size());
  sodium_memzero(expected->data(), expected->size());
  return same;
}

// Storage that a new salt would orphan.
bool tied_to_salt(std::string_view storage) {
  if (storage.empty()) return false;
  if (storage.size() >= 2 && storage.starts_with("01")) return true;  // covers the hash form
  if (!ps::looks_sealed(storage)) return false;
  ps::DecryptedText opened = ps::decrypt_str(storage);
  ps::wipe(opened.text);
  return !opened.decrypted;
}

}  // namespace

// Checks a record and turns an older sealed password into its plain text in place. Values that are
// neither sealed nor hashed pass unchanged. An error means a sealed value that is damaged or lacks
// its salt.
Result<void> Config::check_password_storage(Config& record) {
  Secret& storage = record.password;
  if (storage.size() <= 1) return {};
  if (storage.view().starts_with("00")) {
    ps::DecryptedText opened = ps::decrypt_str(storage);
    if (opened.decrypted) {
      storage = std::move(opened.text);
      return {};
    }
    if (ps::looks_sealed(storage)) {
      return make_error(ErrorKind::InvalidData,
                        "Invalid permanent password encrypted hash storage");
    }
    return {};
  }
  pp::OpenedText opened = pp::decrypt_v01(storage);
  // Not an error: this may be plain text or a value sealed under another key, which
  // classify_storage judges later.
  if (!opened.decrypted) return {};
  // Must be computed before the wipe on the next line destroys the text.
  const bool is_hash = pp::parse_inner_hash(opened.text).has_value();
  ps::wipe(opened.text);
  if (record.salt.empty()) {
    return make_error(ErrorKind::InvalidData,
                      "Permanent password hash storage requires a non-empty salt");
  }
  if (is_hash) return {};
  return make_error(ErrorKind::InvalidData, "Invalid permanent password encrypted hash storage");
}

bool Config::is_permanent_password_change_disabled() {
  return builtin_switch_on("disable-change-permanent-password");
}

bool Config::is_unlock_pin_disabled() { return builtin_switch_on("disable-unlock-pin"); }

// Both values are read under one lock so that they belong together; a missing entry gives an empty
// string.
std::pair<std::string, std::string> Config::get_preset_password() {
  auto& presets = CLIENT_PRESET_SETTINGS();
  std::shared_lock lock(presets.mutex());
  const auto& entries = presets.entries_locked();
  auto value = [&](std::string_view key) {
    auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
  };
  return {value("password"), value("salt")};
}

bool Config::has_preset_permanent_password() {
  auto [preset, preset_salt] = get_preset_password();
  const bool usable = preset_usable(preset, preset_salt);
  ps::wipe(preset);
  return usable;
}

bool Config::is_permanent_password_preset() {
  bool stored_empty;
  {
    auto& g = CONFIG();
    std::shared_lock lock(g.mutex);
    stored_empty = g.value.password.empty();
  }
  return stored_empty && has_preset_permanent_password();
}

bool Config::has_permanent_password() {
  // Copied under the lock and examined after it is released, so decryption does not hold up
  // writers.
  Secret storage;
  bool salt_non_empty;
  {
    auto& g = CONFIG();
    std::shared_lock lock(g.mutex);
    storage = g.value.password;
    salt_non_empty = !g.value.salt.empty();
  }
  if (storage.empty()) return has_preset_permanent_password();
  // A stored value that proves unusable gives false; the preset is not tried in its place.
  const bool usable = pp::classify_storage(storage, salt_non_empty);
  ps::wipe(storage);
  return usable;
}

// One lock covers both copies, so a concurrent password change cannot pair a hash with the wrong
// salt.
std::pair<Secret, std::string> Config::get_permanent_password_storage_and_salt() {
  auto& g = CONFIG();
  std::shared_lock lock(g.mutex);
  return {g.value.password, g.value.salt};
}

// An empty password clears the stored one and keeps the salt. False means that changes are
// disabled, sealing failed or the file could not be written.
bool Config::set_permanent_password(std::string_view password) {
  if (is_permanent_password_change_disabled()) return false;
  {
    // This block ends before the exclusive lock below, since its shared lock on the same mutex
    // would deadlock with it.
    auto [preset, preset_salt] = get_preset_password();
    const bool is_preset = matches_preset(password, preset, preset_salt);
    ps::wipe(preset);
    if (is_preset) {
      auto& g = CONFIG();
      std::shared_lock lock(g.mutex);
      // The preset stays the permanent password while nothing is stored.
      if (g.value.password.empty()) return true;
    }
  }

  auto& g = CONFIG();
  std::unique_lock lock(g.mutex);
  std::string storage;
  // Works on a copy, so a failure to seal leaves the record's salt and password untouched.
  std::string salt = g.value.salt;
  if (!password.empty()) {
    if (salt.empty()) salt = pp::new_salt();
    auto made = pp::make_hash_storage(password, salt);
    if (!made) {
      ZLOG_ERROR(kConfigTarget, "Failed to compute permanent password storage; refusing update");
      return false;
    }
    storage = std::move(*made);
  }
  // Nothing changed, for example when clearing an already empty password: no write, and trusted
  // devices stay.
  if (storage == g.value.password) return true;
  ps::wipe(g.value.password);
  g.value.password = std::move(storage);
  g.value.salt = std::move(salt);
  const bool stored = store(g.value);
  // A new password revokes every device trusted under the old one (lock order:
  // CONFIG, then CONFIG2 and the trusted-device cache inside).
  Config2::set_trusted_devices({});
  return stored;
}

std::string Config::get_salt() {
  {
    auto& g = CONFIG();
    std::shared_lock lock(g.mutex);
    if (!g.value.salt.empty()) return g.value.salt;
  }
  std::string salt = pp::new_salt();
  set_salt(salt);
  return salt;
}

void Config::set_salt(std::string salt) {
  auto& g = CONFIG();
  std::unique_lock lock(g.mutex);
  // An unchanged salt returns before the checks, so it is neither refused nor written again.
  if (salt == g.value.salt) return;
  if (tied_to_salt(g.value.password)) {
    // With a salt present, replacing it would make the hash unmatchable. With none, the hash is
    // already unusable, so setting one loses nothing and may restore the matching salt.
    if (!g.value.salt.empty()) {
      ZLOG_ERROR(kConfigTarget, "Refusing to set salt because permanent password is hashed");
      return;
    }
    ZLOG_WARN(kConfigTarget, "Salt is empty but permanent password is hashed and salt is empty");
  }
  g.value.salt = std::move(salt);
  store(g.value);
}

}  // namespace qem_common::config
