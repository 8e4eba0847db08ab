// Interim option source until the configuration store lands: a process-wide map
// that tests fill.
#include "tls/option_source.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace qem_common::detail {

namespace {
struct Options {
  std::shared_mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};
Options& options() {
  static auto* o = new Options;
  return *o;
}
}  // namespace

void set_connect_option_for_testing(std::string key, std::string value) {
  auto& o = options();
  std::unique_lock lock(o.mutex);
  o.values[std::move(key)] = std::move(value);
}

std::string connect_option(std::string_view key) {
  auto& o = options();
  std::shared_lock lock(o.mutex);
  auto it = o.values.find(key);
  return it == o.values.end() ? std::string() : it->second;
}

std::string rendezvous_server() { return connect_option("__rendezvous_server"); }

}  // namespace qem_common::detail
