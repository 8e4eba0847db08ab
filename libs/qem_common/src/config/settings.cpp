/*
 * Holds the process-wide settings layers and the rules for combining them. Each SettingsMap guards
 * its entries with a shared mutex, and its modifiers advance one generation counter common to all
 * maps, so a change in any layer can be noticed from a single number. lookup_layered reads
 * override, then the caller's options, then default; should_store_option decides by the two outer
 * layers whether a value is worth keeping.
 */
#include "qem_common/config/settings.hpp"

#include <mutex>

#include "zandorix/build_settings.hpp"

namespace qem_common::config {

namespace detail {
std::atomic<std::uint64_t>& options_generation() {
  static auto* g = new std::atomic<std::uint64_t>(0);
  return *g;
}
}  // namespace detail

namespace {
// Release ordering lets a thread that reads the new count with acquire also see the writes made
// before it.
void count_change() { detail::options_generation().fetch_add(1, std::memory_order_release); }
}  // namespace

std::optional<std::string> SettingsMap::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool SettingsMap::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return entries_.contains(key);
}

OptionMap SettingsMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

void SettingsMap::set(std::string key, std::string value) {
  std::unique_lock lock(mutex_);
  // Counts as a change even when the key already held the same value.
  entries_.insert_or_assign(std::move(key), std::move(value));
  count_change();
}

void SettingsMap::erase(std::string_view key) {
  std::unique_lock lock(mutex_);
  // Erasing an absent key leaves the generation as it was.
  if (auto it = entries_.find(key); it != entries_.end()) {
    entries_.erase(it);
    count_change();
  }
}

void SettingsMap::replace(OptionMap entries) {
  std::unique_lock lock(mutex_);
  entries_ = std::move(entries);
  count_change();
}

SettingsMap* new_empty_settings_map() { return new SettingsMap; }

OptionMap init_override_settings() {
  return OptionMap{
      {"custom-rendezvous-server", std::string(zandorix::build::kOverrideRendezvousServer)},
      {"key", std::string(zandorix::build::kOverrideRendezvousKey)},
      {"api-server", std::string(zandorix::build::kOverrideApiServer)},
  };
}

SettingsMap& OVERRIDE_SETTINGS() {
  // Starts with the build's three keys present whatever their values, and presence alone decides
  // in lookup_layered.
  static auto* m = new SettingsMap(init_override_settings());
  return *m;
}
SettingsMap& DEFAULT_SETTINGS() {
  static auto* m = new_empty_settings_map();
  return *m;
}
SettingsMap& BUILTIN_SETTINGS() {
  static auto* m = new_empty_settings_map();
  return *m;
}
SettingsMap& OVERRIDE_LOCAL_SETTINGS() {
  static auto* m = new_empty_settings_map();
  return *m;
}
SettingsMap& DEFAULT_LOCAL_SETTINGS() {
  static auto* m = new_empty_settings_map();
  return *m;
}

std::optional<std::string> lookup_layered(const SettingsMap& override_map, const OptionMap& options,
                                          const SettingsMap& default_map, std::string_view key) {
  // Stays held while the default map is locked below, so code needing both must also lock override
  // first. The options map is not locked here; the caller must keep it stable.
  std::shared_lock override_lock(override_map.mutex());
  if (auto it = override_map.entries_locked().find(key);
      it != override_map.entries_locked().end()) {
    return it->second;
  }
  if (auto it = options.find(key); it != options.end()) return it->second;
  std::shared_lock default_lock(default_map.mutex());
  if (auto it = default_map.entries_locked().find(key); it != default_map.entries_locked().end()) {
    return it->second;
  }
  return std::nullopt;
}

bool should_store_option(const SettingsMap& override_map, std::string_view key,
                         const SettingsMap& default_map, std::string_view value) {
  // A forced key is not stored, since the override would hide it. Otherwise only a value equal to
  // the default is refused: with default "Y", "Y" gives false and "N" true.
  if (override_map.contains(key)) return false;
  std::shared_lock lock(default_map.mutex());
  auto it = default_map.entries_locked().find(key);
  return it == default_map.entries_locked().end() || it->second != value;
}

}  // namespace qem_common::config
