#pragma once

// Runs Debian's /usr/bin/python3 on a script with the given standard input and
// returns its standard output: the independent oracle of tests that compare
// against Python's own reading or writing of a format.

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "child_runner.hpp"

namespace python_oracle {

inline bool python_available() { return ::access("/usr/bin/python3", X_OK) == 0; }

// Nullopt when python could not run or exited non-zero; what it wrote to standard
// error goes to the test's own, so a failing oracle shows why.
inline std::optional<std::string> run_python(const std::string& script, std::string_view input) {
  auto result = test_support::run_python(script, {}, std::string(input));
  if (!result.err.empty()) std::cerr << result.err;
  if (result.exit_code != 0) return std::nullopt;
  return std::move(result.out);
}

}  // namespace python_oracle
