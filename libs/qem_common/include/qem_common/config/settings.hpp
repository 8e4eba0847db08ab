#pragma once

// The settings maps: process-wide text-to-text maps, each behind its own
// reader-writer lock, created on first use and never destroyed. The custom-client
// configuration fills them at start-up; afterwards they are only read.
//
// Lock order: a record's lock (CONFIG2, CONFIG_LOCAL) before any map's lock;
// OVERRIDE_* before DEFAULT_* when both are held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qem_common::config {

// Option maps look texts up by string_view without a copy.
using OptionMap = std::map<std::string, std::string, std::less<>>;

class SettingsMap {
 public:
  SettingsMap() = default;
  explicit SettingsMap(OptionMap entries) : entries_(std::move(entries)) {}
  SettingsMap(const SettingsMap&) = delete;
  SettingsMap& operator=(const SettingsMap&) = delete;

  // Each takes the lock for its own duration; a write counts as a change of the
  // options generation (below).
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  OptionMap snapshot() const;
  void set(std::string key, std::string value);
  void erase(std::string_view key);
  void replace(OptionMap entries);

  // For look-ups that hold several locks in the documented order.
  std::shared_mutex& mutex() const { return mutex_; }
  const OptionMap& entries_locked() const { return entries_; }  // caller holds mutex()

 private:
  mutable std::shared_mutex mutex_;
  OptionMap entries_;
};

namespace detail {
// Counts the changes to any settings map and to Config2's options, so that a
// reader holding a copy merged from them knows when to merge again. Every writer
// bumps it while it holds its lock: a map's writer after its change, Config2's
// (LiveConfig2::Writer) as it takes the record's lock.
std::atomic<std::uint64_t>& options_generation();
}  // namespace detail

// The one creator of the empty maps.
SettingsMap* new_empty_settings_map();

// The forced settings' initial entries: the deployment's rendezvous server ("custom-
// rendezvous-server"), its public key ("key") and the API server ("api-server"),
// all build settings.
OptionMap init_override_settings();

SettingsMap& OVERRIDE_SETTINGS();
SettingsMap& DEFAULT_SETTINGS();
SettingsMap& BUILTIN_SETTINGS();
SettingsMap& OVERRIDE_LOCAL_SETTINGS();
SettingsMap& DEFAULT_LOCAL_SETTINGS();

// The value of the first of override, options, default that holds `key`. The caller
// holds the lock of the record that owns `options`; this takes the two maps' shared
// locks, override first.
std::optional<std::string> lookup_layered(const SettingsMap& override_map, const OptionMap& options,
                                          const SettingsMap& default_map, std::string_view key);

// False when the override map holds `key`, or the default map holds `key` with
// exactly `value`; true otherwise. Takes one map lock at a time.
bool should_store_option(const SettingsMap& override_map, std::string_view key,
                         const SettingsMap& default_map, std::string_view value);

}  // namespace qem_common::config
