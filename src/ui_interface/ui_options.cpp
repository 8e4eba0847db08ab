/*
 * Looks up option values by name in a process-wide copy of the configuration, taken on the first
 * lookup and not refreshed here afterwards; an unknown name gives an empty string.
 */
#include <mutex>
#include <unordered_map>

#include "libzandorix/ui_interface/ui_options.hpp"
#include "qem_common/config/config.hpp"

namespace libzandorix::ui_interface {

namespace {

struct UiOptions {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> map;
};

// Filled inside the one-time initialisation, before any caller can lock it.
UiOptions& UI_OPTIONS() {
  static auto* options = [] {
    // Never deleted, so a lookup made during static destruction still finds the map.
    auto* o = new UiOptions;
    for (auto& [key, value] : qem_common::config::Config2::get_options())
      o->map.emplace(key, value);
    return o;
  }();
  return *options;
}

}  // namespace

std::string get_option(std::string_view name) {
  auto& options = UI_OPTIONS();
  std::lock_guard lock(options.mutex);
  const auto it = options.map.find(std::string(name));
  return it == options.map.end() ? std::string() : it->second;
}

}  // namespace libzandorix::ui_interface
