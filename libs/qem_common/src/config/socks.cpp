#include <mutex>

#include "qem_common/config/config.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kProxyUrl = "proxy-url";
constexpr std::string_view kProxyUsername = "proxy-username";
constexpr std::string_view kProxyPassword = "proxy-password";

std::string value_or_empty(const OptionMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// A map supplies a proxy exactly when it holds "proxy-url", whatever its value; all
// three fields then come from that map.
std::optional<Socks5Server> proxy_from(const OptionMap& map) {
  auto url = map.find(kProxyUrl);
  if (url == map.end()) return std::nullopt;
  return Socks5Server(url->second, value_or_empty(map, kProxyUsername),
                      value_or_empty(map, kProxyPassword));
}

// A field matches only when the map holds its key with exactly this value.
bool default_matches(std::string_view key, std::string_view value) {
  auto held = DEFAULT_SETTINGS().get(key);
  return held && *held == value;
}

}  // namespace

std::optional<Socks5Server> Config2::get_socks() {
  // The record's lock before the map locks, override before default, as the merge
  // of the option layers behind get_option takes them: the opposite order here could
  // deadlock against that merge once a writer of either waits. All three are held
  // until the result is built.
  const LiveConfig2::Reader record = CONFIG2().read();
  std::shared_lock override_lock(OVERRIDE_SETTINGS().mutex());
  std::shared_lock default_lock(DEFAULT_SETTINGS().mutex());
  if (auto forced = proxy_from(OVERRIDE_SETTINGS().entries_locked())) return forced;
  if (record->socks) return record->socks;
  return proxy_from(DEFAULT_SETTINGS().entries_locked());
}

bool Config2::set_socks(std::optional<Socks5Server> socks) {
  if (OVERRIDE_SETTINGS().contains(kProxyUrl)) return true;  // forced: silently ignored
  const LiveConfig2::Writer live = CONFIG2().write();
  std::optional<Socks5Server>& current = live->socks;
  if (current == socks) return true;
  // Choosing exactly the default map's proxy keeps the field absent, so the default
  // keeps applying (and keeps following the default map).
  if (!current && default_matches(kProxyUrl, socks->proxy) &&
      default_matches(kProxyUsername, socks->username) &&
      default_matches(kProxyPassword, socks->password)) {
    return true;
  }
  current = std::move(socks);
  return store(*live);
}

}  // namespace qem_common::config
