/*
 * Keeps the local settings record: turns it into TOML and back, loads it from its file through a
 * lazy holder, and reads and changes single options. Callers reach the record through
 * CONFIG_LOCAL() and then take its mutex themselves. A look-up combines the stored options with
 * the override and default maps, while a change edits the shared record and writes all of it back
 * before the lock is released.
 */
#include <atomic>
#include <limits>
#include <mutex>

#include "config/lazy_record.hpp"
#include "config/record_fields.hpp"
#include "qem_common/config/config.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kSuffix = "_local";

// Allocated once and never freed, so the record stays usable while other statics are destroyed at
// exit.
detail::LazyRecord<ConfigLocal>& local_global() {
  static auto* g = new detail::LazyRecord<ConfigLocal>;
  return *g;
}

// All or nothing: unless the array holds exactly four integers that fit in 32 bits, the result is
// four zeros. Three entries, or one entry of 3000000000, give {0, 0, 0, 0} and not a partly filled
// size.
std::array<std::int32_t, 4> size_field(const TomlValue* v) {
  std::array<std::int32_t, 4> out{};
  if (v == nullptr || v->kind != TomlValue::Kind::Array || v->array.size() != out.size()) {
    return {};
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const TomlValue& e = v->array[i];
    if (e.kind != TomlValue::Kind::Integer ||
        e.integer < std::numeric_limits<std::int32_t>::min() ||
        e.integer > std::numeric_limits<std::int32_t>::max()) {
      return {};
    }
    out[i] = static_cast<std::int32_t>(e.integer);
  }
  return out;
}

// One entry that is not a string discards the whole list: ["a", 5] gives an empty list, not ["a"].
std::vector<std::string> string_list(const TomlValue* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->kind != TomlValue::Kind::Array) return out;
  for (const auto& e : v->array) {
    if (!e.is_string()) return {};
    out.push_back(e.string);
  }
  return out;
}

}  // namespace

std::optional<ConfigLocal> ConfigLocal::from_toml(const TomlTable& t) {
  ConfigLocal r;
  r.remote_id = detail::string_field(t, "remote_id");
  r.kb_layout_type = detail::string_field(t, "kb_layout_type");
  r.size = size_field(find(t, "size"));
  r.fav = string_list(find(t, "fav"));
  r.options = detail::string_map(find(t, "options"));
  r.ui_flutter = detail::string_map(find(t, "ui_flutter"));
  return r;
}

TomlTable ConfigLocal::to_toml() const {
  TomlArray size_array;
  for (std::int32_t v : size) size_array.push_back(TomlValue::of(static_cast<std::int64_t>(v)));
  TomlArray fav_array;
  for (const auto& f : fav) fav_array.push_back(TomlValue::of(f));
  TomlTable t;
  t.push_back({"remote_id", TomlValue::of(remote_id)});
  t.push_back({"kb_layout_type", TomlValue::of(kb_layout_type)});
  t.push_back({"size", TomlValue::of(std::move(size_array))});
  t.push_back({"fav", TomlValue::of(std::move(fav_array))});
  t.push_back({"options", detail::string_map_table(options)});
  t.push_back({"ui_flutter", detail::string_map_table(ui_flutter)});
  return t;
}

ConfigLocal ConfigLocal::load() { return load_record_file<ConfigLocal>(kSuffix); }

bool ConfigLocal::store(const ConfigLocal& record) {
  return store_record_file(kSuffix, record).has_value();
}

GuardedRecord<ConfigLocal>& CONFIG_LOCAL() {
  auto& g = local_global();
  return g.get([&] {
    // The file is read before the record's lock is taken, so the lock covers just the move.
    ConfigLocal record = ConfigLocal::load();
    std::unique_lock lock(g.record.mutex);
    g.record.value = std::move(record);
  });
}

// The shared lock is held through the look-up because the stored options are read in place. A key
// found in no layer gives the empty string.
std::string ConfigLocal::get_option(std::string_view key) {
  auto& g = CONFIG_LOCAL();
  std::shared_lock lock(g.mutex);
  return lookup_layered(OVERRIDE_LOCAL_SETTINGS(), g.value.options, DEFAULT_LOCAL_SETTINGS(), key)
      .value_or(std::string());
}

// Returns true when nothing had to be written, otherwise whether the write succeeded. A failed
// write does not undo the change in memory.
bool ConfigLocal::set_option(std::string key, std::string value) {
  const bool may_store =
      should_store_option(OVERRIDE_LOCAL_SETTINGS(), key, DEFAULT_LOCAL_SETTINGS(), value);
  auto& g = CONFIG_LOCAL();
  std::unique_lock lock(g.mutex);
  OptionMap& options = g.value.options;
  auto it = options.find(key);
  if (!may_store || value.empty()) {
    if (it == options.end()) return true;
    options.erase(it);
    return store(g.value);
  }
  // An empty value from the caller has already erased the key above, so this is the one path here
  // that stores an empty text.
  if (key == "lang" && value == "default") {
    // Stored as the empty text, which shadows a default "lang"; written every time.
    options.insert_or_assign(std::move(key), std::string());
    return store(g.value);
  }
  if (it != options.end() && it->second == value) return true;
  options.insert_or_assign(std::move(key), std::move(value));
  return store(g.value);
}

namespace detail {
void reset_config_local() { local_global().reset(); }
}  // namespace detail

}  // namespace qem_common::config
