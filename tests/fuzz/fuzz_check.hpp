#pragma once
// What every fuzz target shares: a property check that stops the run with a
// message (libFuzzer then keeps the input as a finding), and the input as text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                     \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "fuzz property failed at %s:%d: %s (%s)\n", __FILE__, \
                   __LINE__, what, #cond);                                         \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first `sep` byte: the part before and the part after.
// Without one, everything is the first part.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text, char sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace fuzz
