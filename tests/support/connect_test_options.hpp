#pragma once

// Options for the length of one test, set in the override layer (memory only, no
// configuration file is written) and restored afterwards.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qem_common/config/settings.hpp"

namespace connect_test {

class ScopedOptions {
 public:
  ScopedOptions() = default;
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;
  ~ScopedOptions() {
    auto& o = qem_common::config::OVERRIDE_SETTINGS();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        o.set(it->first, *it->second);
      else
        o.erase(it->first);
    }
  }
  void set(const std::string& key, const std::string& value) {
    auto& o = qem_common::config::OVERRIDE_SETTINGS();
    saved_.emplace_back(key, o.get(key));
    o.set(key, value);
  }
  void erase(const std::string& key) {
    auto& o = qem_common::config::OVERRIDE_SETTINGS();
    saved_.emplace_back(key, o.get(key));
    o.erase(key);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace connect_test
