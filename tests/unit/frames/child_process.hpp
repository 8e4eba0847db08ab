#pragma once

// Test helpers of the frames tests: the shared child runner under the names these
// tests use, and hex texts for the independent peers (Debian's python3 with PyNaCl
// or protobuf, protoc). Header-only so other test folders can include it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "child_runner.hpp"

namespace frames_test {

using test_support::Child;
using test_support::ChildResult;
using test_support::kPython;
using test_support::python_has;
using test_support::run_child;

// Runs a Python script given as text with Debian's interpreter.
inline ChildResult run_python(const std::string& script, const std::string& input = {}) {
  return test_support::run_python(script, {}, input);
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

template <class Range>
std::string to_hex(const Range& r) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(std::data(r)), std::size(r));
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    const int v = val(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace frames_test
