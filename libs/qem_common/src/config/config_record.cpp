// The identity record `Config`: its file form, storing, the first-use
// initialisation of CONFIG and replacing it as a whole.

#include <atomic>
#include <mutex>

#include "config/lazy_record.hpp"
#include "config/record_fields.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/debug_text.hpp"
#include "qem_common/config/permanent_password.hpp"
#include "qem_common/config/password_security_temporary.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kLogTarget = "qem_common::config";
constexpr std::string_view kSuffix = "";
constexpr int kIdAttempts = 3;
constexpr std::string_view kMasked = "<hidden>";

namespace ps = password_security;
namespace pp = permanent_password;

detail::LazyRecord<Config>& config_global() {
  static auto* g = new detail::LazyRecord<Config>;
  return *g;
}

// Array of exactly two arrays of integers 0..255; anything else is no pair.
KeyPair key_pair_field(const TomlTable& t) {
  // The halves are told apart by position alone, and one bad element drops the whole pair, so half
  // a key is never returned.
  const TomlValue* v = find(t, "key_pair");
  if (v == nullptr || v->kind != TomlValue::Kind::Array || v->array.size() != 2) return {};
  std::string halves[2];
  for (int i = 0; i < 2; ++i) {
    const TomlValue& half = v->array[static_cast<std::size_t>(i)];
    if (half.kind != TomlValue::Kind::Array) return {};
    for (const TomlValue& b : half.array) {
      if (b.kind != TomlValue::Kind::Integer || b.integer < 0 || b.integer > 255) return {};
      halves[i].push_back(static_cast<char>(static_cast<unsigned char>(b.integer)));
    }
  }
  return KeyPair(std::move(halves[0]), std::move(halves[1]));
}

// Reading the bytes as unsigned char keeps them in 0..255, the range key_pair_field accepts. As a
// signed char, the byte 0xC8 would be written as -56 instead of 200, and the whole pair would be
// dropped at the next load.
TomlValue bytes_array(std::string_view bytes) {
  TomlArray a;
  a.reserve(bytes.size());
  for (unsigned char c : bytes) a.push_back(TomlValue::of(static_cast<std::int64_t>(c)));
  return TomlValue::of(std::move(a));
}

// A single value that is not a boolean discards all entries, not just its own.
std::map<std::string, bool, std::less<>> bool_map_field(const TomlTable& t) {
  std::map<std::string, bool, std::less<>> out;
  const TomlValue* v = find(t, "keys_confirmed");
  if (v == nullptr || v->kind != TomlValue::Kind::Table) return out;
  for (const auto& e : v->table) {
    if (e.value.kind != TomlValue::Kind::Boolean) return {};
    out.insert_or_assign(e.key, e.value.boolean);
  }
  return out;
}

// The ID as CONFIG's initialisation finds it in `record`, or a new one; stores the
// record when the ID came from the plain `id` key or was made here.
void settle_id(Config& record) {
  // A sealed ID that opens wins over whatever the plain `id` key held, and nothing is written in
  // that case.
  ps::DecryptedText opened = ps::decrypt_str(record.enc_id);
  if (opened.decrypted) {
    record.id = std::move(opened.text);
    return;
  }
  if (record.enc_id.empty() && !record.id.empty() && !ps::looks_sealed(record.id)) {
    // A plain ID from an older file: keep it, and persist it sealed.
    Config::store(record);
    return;
  }
  ZLOG_WARN(kLogTarget, "ID is invalid, generating new one");
  // When all three attempts fail, the record still goes into CONFIG, without a new ID. get_id
  // makes another attempt when it finds the ID empty.
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    if (auto id = Config::generate_id()) {
      record.id = std::move(*id);
      Config::store(record);
      return;
    }
    ZLOG_ERROR(kLogTarget, "Failed to generate new id");
  }
}

// Works on a local record and publishes it last, under the lock, so a reader of the target never
// sees a record whose ID is still being settled. A failed password check is logged and does not
// stop the initialisation.
void init_config(GuardedRecord<Config>& target) {
  Config record = Config::load();
  if (auto checked = Config::check_password_storage(record); !checked) {
    ZLOG_ERROR(kLogTarget, "Failed to validate or decrypt permanent password storage: {}",
               checked.error().message);
  }
  settle_id(record);
  std::unique_lock lock(target.mutex);
  target.value = std::move(record);
}

}  // namespace

// load() hands this text to the trace log, so the password, the salt and the key pair are masked,
// while the ID and its sealed form are printed.
std::string Config::debug_text() const {
  std::string confirmed;
  for (const auto& [k, v] : keys_confirmed) {
    if (!confirmed.empty()) confirmed += ", ";
    confirmed += fmt::format("{}: {}", debug_quoted(k), v);
  }
  return fmt::format(
      "Config {{ id: {}, enc_id: {}, password: {}, salt: {}, key_pair: {}, key_confirmed: {}, "
      "keys_confirmed: {{{}}} }}",
      debug_quoted(id), debug_quoted(enc_id), kMasked, kMasked, kMasked, key_confirmed, confirmed);
}

std::optional<Config> Config::from_toml(const TomlTable& t) {
  Config r;
  r.id = detail::string_field(t, "id");
  r.enc_id = detail::string_field(t, "enc_id");
  r.password = detail::string_field(t, "password");
  r.salt = detail::string_field(t, "salt");
  r.key_pair = key_pair_field(t);
  // A missing key or a value of another kind leaves the member at its default instead of rejecting
  // the file.
  if (const TomlValue* v = find(t, "key_confirmed"); v && v->kind == TomlValue::Kind::Boolean) {
    r.key_confirmed = v->boolean;
  }
  r.keys_confirmed = bool_map_field(t);
  return r;
}

// The plain `id` is not written, although from_toml still reads it. store() therefore has to bring
// enc_id up to date before it calls this.
TomlTable Config::to_toml() const {
  TomlTable t;
  t.push_back({"enc_id", TomlValue::of(enc_id)});
  t.push_back({"password", TomlValue::of(password.str())});
  t.push_back({"salt", TomlValue::of(salt)});
  // Secret half first, public half second: the order is part of the file format, because
  // key_pair_field goes by position.
  t.push_back({"key_pair", TomlValue::of(TomlArray{bytes_array(key_pair.secret_key),
                                                   bytes_array(key_pair.public_key)})});
  t.push_back({"key_confirmed", TomlValue::of(key_confirmed)});
  TomlTable confirmed;
  for (const auto& [k, v] : keys_confirmed) confirmed.push_back({k, TomlValue::of(v)});
  t.push_back({"keys_confirmed", TomlValue::of(std::move(confirmed))});
  return t;
}

Config Config::load() {
  Config record = load_record_file<Config>(kSuffix);
  ZLOG_TRACE(kLogTarget, "{}", record.debug_text());
  return record;
}

// Works on a copy, so the caller's record keeps its readable ID and password while the file gets
// the stored forms. Returns false when a secret could not be sealed or the file could not be
// written; after a sealing failure the rest of the record is still written.
bool Config::store(const Config& record) {
  Config copy = record;
  bool sealed = true;
  // The file as it is now, read at most once (for the sealed texts it holds).
  std::optional<Config> file;
  // Lazy, because many stores need no read: with a password in hash form and an enc_id that
  // already opens to the ID, the old file is not touched.
  const auto stored = [&file]() -> const Config& {
    if (!file) file = load();
    return *file;
  };
  // The order of these branches matters. Foreign storage has to be picked out first, since a
  // failed check_password_storage clears both password and salt. Storage that parses as a hash,
  // and an empty password, pass through all branches unchanged.
  if (pp::is_foreign_storage(copy.password)) {
    // Sealed under another machine's key: written back as it is, so it opens again
    // should that key return; never cleared, never taken as a plain password.
  } else if (auto checked = check_password_storage(copy); !checked) {
    ZLOG_ERROR(kLogTarget, "Clearing invalid permanent password storage before storing config: {}",
               checked.error().message);
    ps::wipe(copy.password);
    copy.salt.clear();
  } else if (!copy.password.empty() && !pp::parse_hash_storage(copy.password)) {
    // The file's present text goes along for comparison. The result is held in `text`, so the
    // readable copy can be wiped before either outcome is assigned.
    auto text = ps::encrypt_if_changed(copy.password, stored().password);
    ps::wipe(copy.password);
    if (text) {
      copy.password = std::move(*text);
    } else {
      ZLOG_ERROR(kLogTarget,
                 "Failed to seal the permanent password for storing: {}; keeping the stored value",
                 text.error().message);
      copy.password = stored().password;
      sealed = false;
    }
  }

  // Opening alone is not enough: the text must also equal the current ID, or a sealed form left
  // from an earlier ID would be written back.
  const auto opens_to_id = [&copy](const std::string& enc_id) {
    ps::DecryptedText opened = ps::decrypt_str(enc_id);
    return opened.decrypted && opened.text == copy.id;
  };
  // Tries the cheapest source first: the record's own enc_id, then the one in the file, then fresh
  // sealing. After a change from ID "a" to "b", an enc_id that opens to "a" fails the first two
  // tests and "b" is sealed anew. An empty ID clears enc_id.
  if (!opens_to_id(copy.enc_id)) {
    if (copy.id.empty()) {
      copy.enc_id.clear();
    } else if (opens_to_id(stored().enc_id)) {
      // The file already holds this ID sealed: an unchanged ID leaves it unchanged.
      copy.enc_id = stored().enc_id;
    } else if (auto enc = ps::encrypt_str(copy.id, ps::kSecretCharLimit)) {
      copy.enc_id = std::move(*enc);
    } else {
      ZLOG_ERROR(kLogTarget, "Failed to seal the ID for storing: {}; keeping the stored value",
                 enc.error().message);
      copy.enc_id = stored().enc_id;
      sealed = false;
    }
  }
  // Comes last because the comparison and the sealing above still need the plain ID.
  copy.id.clear();
  const bool written = store_record_file(kSuffix, copy).has_value();
  return sealed && written;
}

GuardedRecord<Config>& CONFIG() {
  auto& g = config_global();
  return g.get([&] { init_config(g.record); });
}

// Returns a copy made under the shared lock, so the caller can use it without holding anything.
Config Config::get() {
  auto& g = CONFIG();
  std::shared_lock lock(g.mutex);
  return g.value;
}

// The result says whether the record differed from the live one, not whether the file was written.
// An equal record causes no write and leaves the key pair cache alone.
bool Config::set(Config record) {
  KeyPair pair;
  {
    auto& g = CONFIG();
    std::unique_lock lock(g.mutex);
    if (g.value == record) return false;
    g.value = std::move(record);
    store(g.value);
    pair = g.value.key_pair;
  }
  // CONFIG is released before KEY_PAIR is taken.
  key_pair::invalidate_if_differs(pair);
  return true;
}

bool Config::get_key_confirmed() {
  auto& g = CONFIG();
  std::shared_lock lock(g.mutex);
  return g.value.key_confirmed;
}

void Config::set_key_confirmed(bool confirmed) {
  auto& g = CONFIG();
  std::unique_lock lock(g.mutex);
  if (g.value.key_confirmed == confirmed) return;
  g.value.key_confirmed = confirmed;
  // Withdrawing the general confirmation also forgets the entries in keys_confirmed; granting it
  // leaves them as they are.
  if (!confirmed) g.value.keys_confirmed.clear();
  store(g.value);
}

// Starts out empty on the first call and is never freed, so references to it stay valid until the
// process ends.
SettingsMap& CLIENT_PRESET_SETTINGS() {
  static auto* m = new_empty_settings_map();
  return *m;
}

namespace detail {
void reset_config() { config_global().reset(); }
void reset_key_pair_cache();
void reset_foreign_storage_log();
}  // namespace detail

namespace test_hooks {
void reset_identity_state() {
  // Pending key pair stores are waited for first, so that a late one cannot touch the state after
  // it has been reset.
  wait_for_key_pair_stores();
  detail::reset_config();
  detail::reset_key_pair_cache();
  reset_trusted_devices_cache();
  set_trusted_devices_clock(nullptr);
  CLIENT_PRESET_SETTINGS().replace({});
  password_security::test_hooks::reset_temporary_password();
  detail::reset_foreign_storage_log();
}
}  // namespace test_hooks

}  // namespace qem_common::config
