#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "config/lazy_record.hpp"
#include "config/record_fields.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kLogTarget = "qem_common::config";
constexpr std::string_view kSuffix = "2";

namespace ps = password_security;

detail::LazyRecord<Config2, LiveConfig2>& config2_global() {
  static auto* g = new detail::LazyRecord<Config2, LiveConfig2>;
  return *g;
}

// What get_option answers: the three layers merged (override over the user's
// options over the default map) into one hashed map, built once per change of any
// layer and shared by every reader thread.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
struct EffectiveOptions {
  std::uint64_t generation = 0;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> values;
};

struct SharedEffectiveOptions {
  std::mutex mutex;  // lock order: before CONFIG2's lock and the maps' locks
  std::shared_ptr<const EffectiveOptions> current;
};

SharedEffectiveOptions& shared_effective_options() {
  static auto* s = new SharedEffectiveOptions;
  return *s;
}

// Takes the layers under the same locks, in the same order, as a look-up that holds
// them all: CONFIG2, then OVERRIDE_SETTINGS, then DEFAULT_SETTINGS.
std::shared_ptr<const EffectiveOptions> merge_layers(std::uint64_t generation) {
  auto out = std::make_shared<EffectiveOptions>();
  out->generation = generation;
  const LiveConfig2::Reader record = CONFIG2().read();
  std::shared_lock override_lock(OVERRIDE_SETTINGS().mutex());
  std::shared_lock default_lock(DEFAULT_SETTINGS().mutex());
  const OptionMap& defaults = DEFAULT_SETTINGS().entries_locked();
  const OptionMap& options = record->options;
  const OptionMap& overrides = OVERRIDE_SETTINGS().entries_locked();
  out->values.reserve(defaults.size() + options.size() + overrides.size());
  for (const OptionMap* layer : {&defaults, &options, &overrides}) {
    for (const auto& [k, v] : *layer) out->values.insert_or_assign(k, v);
  }
  return out;
}

// The merged layers as this thread last took them: one atomic load while no layer
// has changed since. The generation is read before the layers, so a change that
// lands while they are merged is taken again on the next call.
const EffectiveOptions& effective_options() {
  thread_local std::shared_ptr<const EffectiveOptions> cached;
  CONFIG2();  // loads the record first: that counts as a change
  const std::uint64_t now = detail::options_generation().load(std::memory_order_acquire);
  if (!cached || cached->generation != now) [[unlikely]] {
    auto& shared = shared_effective_options();
    std::lock_guard lock(shared.mutex);
    if (!shared.current || shared.current->generation != now) shared.current = merge_layers(now);
    cached = shared.current;
  }
  return *cached;
}

// Puts the sealed form of `secret` in its place. When it cannot be sealed (no
// machine key, or over the limit) the file keeps what it held for that secret.
bool seal_in_place(Secret& secret, std::string_view stored, std::string_view name) {
  auto sealed = ps::encrypt_if_changed(secret, stored);
  if (!sealed) {
    ZLOG_ERROR(kLogTarget, "Failed to seal {} for storing: {}; keeping the stored value", name,
               sealed.error().message);
    secret = stored;
    return false;
  }
  secret = std::move(*sealed);
  return true;
}

// The sealed secrets of the file as this process last wrote it, with the stamp of
// that file. A store compares with them instead of reading and parsing the whole
// file again, for as long as nobody has replaced the file since.
struct StoredSecrets {
  std::optional<std::string> socks_password;  // none: the file has no socks table
  std::string unlock_pin;
};

struct StoredSecretsCache {
  std::mutex mutex;
  std::optional<FileStamp> stamp;
  StoredSecrets secrets;
};

StoredSecretsCache& stored_secrets_cache() {
  static auto* c = new StoredSecretsCache;
  return *c;
}

StoredSecrets stored_secrets() {
  auto& c = stored_secrets_cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.stamp && c.stamp == detail::stamp_of_path(record_file_path(kSuffix))) return c.secrets;
  }
  const Config2 stored = Config2::load();
  StoredSecrets out;
  if (stored.socks) out.socks_password = stored.socks->password.str();
  out.unlock_pin = stored.unlock_pin.str();
  return out;
}

void remember_stored(std::optional<FileStamp> stamp, const Config2& written) {
  auto& c = stored_secrets_cache();
  std::lock_guard lock(c.mutex);
  c.stamp = stamp;
  c.secrets.socks_password.reset();
  if (written.socks) c.secrets.socks_password = written.socks->password.str();
  c.secrets.unlock_pin = written.unlock_pin.str();
}

}  // namespace

std::optional<Config2> Config2::from_toml(const TomlTable& t) {
  Config2 r;
  r.rendezvous_server = detail::string_field(t, "rendezvous_server");
  r.nat_type = detail::int32_field(t, "nat_type");
  r.serial = detail::int32_field(t, "serial");
  r.unlock_pin = detail::string_field(t, "unlock_pin");
  r.trusted_devices = detail::string_field(t, "trusted_devices");
  if (const TomlValue* socks = find(t, "socks")) {
    switch (socks->kind) {
      case TomlValue::Kind::Table:
        r.socks = Socks5Server(detail::string_field(socks->table, "proxy"),
                               detail::string_field(socks->table, "username"),
                               detail::string_field(socks->table, "password"));
        break;
      case TomlValue::Kind::String:
      case TomlValue::Kind::Integer:
      case TomlValue::Kind::Float:
      case TomlValue::Kind::Boolean:
        return std::nullopt;  // rejects the whole file
      case TomlValue::Kind::Array:
      case TomlValue::Kind::Other:
        break;  // no proxy
    }
  }
  r.options = detail::string_map(find(t, "options"));
  return r;
}

TomlTable Config2::to_toml() const {
  TomlTable t;
  t.push_back({"rendezvous_server", TomlValue::of(rendezvous_server)});
  t.push_back({"nat_type", TomlValue::of(static_cast<std::int64_t>(nat_type))});
  t.push_back({"serial", TomlValue::of(static_cast<std::int64_t>(serial))});
  t.push_back({"unlock_pin", TomlValue::of(unlock_pin.str())});
  t.push_back({"trusted_devices", TomlValue::of(trusted_devices)});
  if (socks) {
    t.push_back({"socks", TomlValue::of(TomlTable{
                              {"proxy", TomlValue::of(socks->proxy)},
                              {"username", TomlValue::of(socks->username)},
                              {"password", TomlValue::of(socks->password.str())},
                          })});
  }
  t.push_back({"options", detail::string_map_table(options)});
  return t;
}

Config2 Config2::load() { return load_record_file<Config2>(kSuffix); }

bool Config2::store(const Config2& record) {
  Config2 copy = record;
  const StoredSecrets stored = stored_secrets();
  bool sealed = true;
  if (copy.socks) {
    const std::string_view previous =
        stored.socks_password ? std::string_view(*stored.socks_password) : std::string_view();
    sealed = seal_in_place(copy.socks->password, previous, "the proxy password") && sealed;
  }
  sealed = seal_in_place(copy.unlock_pin, stored.unlock_pin, "the unlock PIN") && sealed;
  auto stamp = store_record_file_stamped(kSuffix, copy);
  remember_stored(stamp ? std::optional<FileStamp>(*stamp) : std::nullopt, copy);
  return sealed && stamp.has_value();
}

void Config2::init_global() {
  Config2 record = load();
  bool should_store = false;
  if (record.socks) {
    ps::DecryptedText d = ps::decrypt_str(record.socks->password);
    record.socks->password = std::move(d.text);
    should_store = d.should_store;
  }
  ps::DecryptedText d = ps::decrypt_str(record.unlock_pin);
  record.unlock_pin = std::move(d.text);
  should_store = should_store || d.should_store;
  // A secret found in plain text goes back to the file sealed.
  if (should_store) store(record);
  auto& g = config2_global();
  *g.record.write() = std::move(record);
  g.ready.store(true, std::memory_order_release);
}

LiveConfig2::Writer::Writer(LiveConfig2& live) : lock_(live.mutex_), value_(&live.value_) {
  // Counted under the lock: a reader that sees the count waits for this writer.
  detail::options_generation().fetch_add(1, std::memory_order_release);
}

LiveConfig2& CONFIG2() {
  return config2_global().get([] { Config2::init_global(); });
}

Config2 Config2::get() { return *CONFIG2().read(); }

bool Config2::set(Config2 record) {
  const LiveConfig2::Writer live = CONFIG2().write();
  if (*live == record) return false;
  *live = std::move(record);
  store(*live);
  return true;
}

std::string Config2::get_option(std::string_view key) {
  const auto& values = effective_options().values;
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

OptionMap Config2::get_options() {
  OptionMap result = DEFAULT_SETTINGS().snapshot();
  {
    const LiveConfig2::Reader record = CONFIG2().read();
    for (const auto& [k, v] : record->options) result.insert_or_assign(k, v);
  }
  for (auto& [k, v] : OVERRIDE_SETTINGS().snapshot()) result.insert_or_assign(k, std::move(v));
  return result;
}

bool Config2::set_option(std::string key, std::string value) {
  // The map locks are taken and released before CONFIG2's.
  const bool worth = should_store_option(OVERRIDE_SETTINGS(), key, DEFAULT_SETTINGS(), value);
  const LiveConfig2::Writer live = CONFIG2().write();
  OptionMap& options = live->options;
  auto it = options.find(key);
  if (worth && !value.empty()) {
    if (it != options.end() && it->second == value) return true;
    options.insert_or_assign(std::move(key), std::move(value));
    return store(*live);
  }
  if (it == options.end()) return true;
  options.erase(it);
  return store(*live);
}

bool Config2::set_options(OptionMap options) {
  std::erase_if(options, [](const auto& entry) {
    return !should_store_option(OVERRIDE_SETTINGS(), entry.first, DEFAULT_SETTINGS(), entry.second);
  });
  const LiveConfig2::Writer live = CONFIG2().write();
  if (live->options == options) return true;
  live->options = std::move(options);
  return store(*live);
}

std::string Config2::get_unlock_pin() {
  // BUILTIN_SETTINGS' lock is released before CONFIG2's is taken.
  if (Config::is_unlock_pin_disabled()) return {};
  return CONFIG2().read()->unlock_pin.str();
}

void Config2::set_unlock_pin(std::string pin) {
  if (Config::is_unlock_pin_disabled()) return;
  const LiveConfig2::Writer live = CONFIG2().write();
  if (live->unlock_pin == pin) {
    qem_common::wipe(pin);
    return;
  }
  live->unlock_pin = std::move(pin);
  store(*live);
}

std::int32_t Config2::get_nat_type() { return CONFIG2().read()->nat_type; }

bool Config2::set_nat_type(std::int32_t nat_type) {
  const LiveConfig2::Writer live = CONFIG2().write();
  if (live->nat_type == nat_type) return true;
  live->nat_type = nat_type;
  return store(*live);
}

std::int32_t Config2::get_serial() { return std::max<std::int32_t>(CONFIG2().read()->serial, 3); }

bool Config2::set_serial(std::int32_t serial) {
  const LiveConfig2::Writer live = CONFIG2().write();
  if (live->serial == serial) return true;
  live->serial = serial;
  return store(*live);
}

namespace detail {
void reset_config2() {
  // The reset writes the record back to its defaults, which counts as a change.
  config2_global().reset();
  remember_stored(std::nullopt, Config2{});
}
}  // namespace detail

}  // namespace qem_common::config
