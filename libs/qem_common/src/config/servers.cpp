/*
 * Picks the rendezvous server to contact and keeps the latencies measured for the candidates. A
 * fixed text, a custom option and a fallback text outrank the stored choice, in that order; the
 * server list, which ends in the build's default, comes last. record_server_latency feeds the
 * stored choice: it saves the fastest responding host in CONFIG2, where get_rendezvous_server
 * later reads it. The latency map is shared under its own mutex, which may be taken while CONFIG2
 * is held, but not the other way round.
 */
#include <limits>
#include <mutex>

#include "qem_common/config/config.hpp"
#include "qem_common/debug_text.hpp"
#include "qem_common/log.hpp"
#include "zandorix/build_settings.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kLogTarget = "qem_common::config";
// The option "rendezvous-servers" applies only while the stored serial exceeds this.
constexpr std::int32_t kServersOptionMinSerial = 3;

struct Latencies {
  std::mutex mutex;
  std::map<std::string, std::int64_t> by_server;
};

Latencies& latencies() {
  // Never deleted, so the map stays usable while other static objects are being destroyed at exit.
  static auto* l = new Latencies;
  return *l;
}

// The deployment's forced server is a build setting and is never logged in full.
std::string loggable(const std::string& host) {
  const std::string_view forced = zandorix::build::kOverrideRendezvousServer;
  constexpr std::size_t kShown = 3;
  // Also keeps an empty search text out of the loop below, where it would match without advancing.
  // A longer one keeps three characters: "abcdef" in "abcdef:1" gives "abc***:1".
  if (forced.size() <= kShown) return host;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = host.find(forced, pos)) != std::string::npos;
       pos = at + forced.size()) {
    out.append(host, pos, at - pos);
    out.append(forced.substr(0, kShown));
    out += "***";
  }
  out.append(host, pos);
  return out;
}

// {"host": 123, "other": -1}
std::string debug_form(const std::map<std::string, std::int64_t>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [host, latency] : map) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, loggable(host));
    out += ": ";
    out += std::to_string(latency);
  }
  out += '}';
  return out;
}

}  // namespace

std::string GuardedText::get() const {
  std::shared_lock lock(mutex);
  return text;
}

GuardedText& FIXED_RENDEZVOUS_SERVER() {
  static auto* t = new GuardedText;
  return *t;
}

GuardedText& FALLBACK_RENDEZVOUS_SERVER() {
  static auto* t = new GuardedText;
  return *t;
}

bool Config::is_device_registration_disabled() {
  // An absent key yields nullopt, which differs from "N", so registration stays enabled unless the
  // value is exactly "N".
  return BUILTIN_SETTINGS().get("register-device") == std::optional<std::string>("N");
}

std::string Config::get_rendezvous_server() {
  std::string candidate = FIXED_RENDEZVOUS_SERVER().get();
  if (candidate.empty()) candidate = Config2::get_option("custom-rendezvous-server");
  if (candidate.empty()) candidate = FALLBACK_RENDEZVOUS_SERVER().get();
  if (candidate.empty()) candidate = CONFIG2().read()->rendezvous_server;
  if (candidate.empty()) {
    std::vector<std::string> servers = get_rendezvous_servers();
    if (!servers.empty()) candidate = std::move(servers.front());
  }
  // A candidate that already holds a colon keeps its own port; otherwise the default one is
  // appended.
  if (candidate.find(':') == std::string::npos) {
    candidate += ':';
    candidate += std::to_string(kRendezvousPort);
  }
  return candidate;
}

std::vector<std::string> Config::get_rendezvous_servers() {
  if (std::string s = FIXED_RENDEZVOUS_SERVER().get(); !s.empty()) return {s};
  if (std::string s = Config2::get_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (std::string s = FALLBACK_RENDEZVOUS_SERVER().get(); !s.empty()) return {s};
  // The temporary reader ends with this statement, so the record is not held during the option
  // lookup.
  const std::int32_t serial = CONFIG2().read()->serial;
  if (serial > kServersOptionMinSerial) {
    const std::string option = Config2::get_option("rendezvous-servers");
    std::vector<std::string> servers;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = option.find(',', start);
      std::string piece =
          option.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Pieces without a dot are dropped, empty ones included: "a.b,,c" yields only "a.b". If
      // nothing remains, the build's default is returned.
      if (piece.find('.') != std::string::npos) servers.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!servers.empty()) return servers;
  }
  return {std::string(zandorix::build::kDefaultRendezvousServer)};
}

bool Config::record_server_latency(std::string host, std::int64_t latency) {
  auto& l = latencies();
  {
    // Released before CONFIG2 is locked below, which keeps the lock order.
    std::lock_guard lock(l.mutex);
    l.by_server.insert_or_assign(std::move(host), latency);
  }
  std::string best;
  {
    std::lock_guard lock(l.mutex);
    std::int64_t min = std::numeric_limits<std::int64_t>::max();
    for (const auto& [server, value] : l.by_server) {
      // Zero and negative values never win, and a tie keeps the first host in key order: a=120,
      // b=-1, c=80 picks c.
      if (value > 0 && value < min) {
        best = server;
        min = value;
      }
    }
  }
  if (best.empty()) return true;
  const LiveConfig2::Writer live = CONFIG2().write();
  // An unchanged choice skips the store; true then means there was nothing to save.
  if (best == live->rendezvous_server) return true;
  if (log::level_enabled(log::Level::Debug)) {
    ZLOG_DEBUG(kLogTarget, "Update rendezvous_server in config to {}", loggable(best));
    std::lock_guard map_lock(l.mutex);  // CONFIG2 before the latency mutex
    ZLOG_DEBUG(kLogTarget, "{}", debug_form(l.by_server));
  }
  live->rendezvous_server = std::move(best);
  return Config2::store(*live);
}

void Config::reset_server_latencies() {
  // Declared before the lock, so the old entries are freed only after the mutex is released.
  std::map<std::string, std::int64_t> old;
  auto& l = latencies();
  std::lock_guard lock(l.mutex);
  old.swap(l.by_server);
}

std::int64_t Config::max_server_latency() {
  auto& l = latencies();
  std::lock_guard lock(l.mutex);
  if (l.by_server.empty()) return 0;
  // Starting at the lowest value lets a map holding only -1 return -1; 0 is kept for the empty
  // map.
  std::int64_t max = std::numeric_limits<std::int64_t>::min();
  for (const auto& [server, value] : l.by_server) max = std::max(max, value);
  return max;
}

std::map<std::string, std::int64_t> SERVER_LATENCIES_snapshot() {
  auto& l = latencies();
  std::lock_guard lock(l.mutex);
  return l.by_server;
}

}  // namespace qem_common::config
