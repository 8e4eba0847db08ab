#pragma once

// Sets the options the connectors read, for the length of one test.

#include <string>
#include <utility>
#include <vector>

namespace qem_common::detail {
void set_connect_option_for_testing(std::string key, std::string value);
}  // namespace qem_common::detail

namespace connect_test {

class ScopedOptions {
 public:
  ScopedOptions() = default;
  ~ScopedOptions() {
    for (auto& k : keys_) qem_common::detail::set_connect_option_for_testing(k, "");
  }
  void set(const std::string& key, const std::string& value) {
    keys_.push_back(key);
    qem_common::detail::set_connect_option_for_testing(key, value);
  }

 private:
  std::vector<std::string> keys_;
};

}  // namespace connect_test
