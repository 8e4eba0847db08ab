#pragma once

// Runs Debian's /usr/bin/python3 on a script with the given standard input and
// returns its standard output; the independent oracle of the JSON tests.

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "child_runner.hpp"

namespace records_test {

inline bool python_available() { return ::access(test_support::kPython, X_OK) == 0; }

// Nullopt when python could not run or exited non-zero; what it wrote to standard
// error goes to the test's own, so a failing oracle shows why.
inline std::optional<std::string> run_python(const std::string& script, std::string_view input) {
  auto r = test_support::run_python(script, {}, std::string(input));
  if (!r.err.empty()) std::cerr << r.err;
  if (r.exit_code != 0) return std::nullopt;
  return std::move(r.out);
}

}  // namespace records_test
