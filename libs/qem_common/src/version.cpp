/*
 * Turns a version text into one integer for comparison. The dotted pieces before the first dash
 * are folded in base 1000, the last piece is weighted ten times, and a numeric suffix after the
 * dash is added on top.
 */
#include "qem_common/version.hpp"

#include <charconv>
#include <optional>

namespace qem_common {

namespace {

// A decimal integer in the signed 64-bit range, a leading "+" allowed; else 0.
std::int64_t piece_value(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // The minus sign is refused here because from_chars would accept it for a signed type.
  if (s.empty() || s.front() == '-' || s.front() == '+') return 0;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return 0;
  return v;
}

std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

std::int64_t version_to_number(std::string_view text) {
  const auto dash = text.find('-');
  const std::string_view main = text.substr(0, dash);
  std::optional<std::string_view> suffix;
  if (dash != std::string_view::npos) {
    auto rest = text.substr(dash + 1);
    suffix = rest.substr(0, rest.find('-'));
  }
  std::uint64_t r = 0;
  std::int64_t last = 0;
  std::string_view rest = main;
  for (;;) {
    const auto dot = rest.find('.');
    last = piece_value(rest.substr(0, dot));
    // A piece that is no number counts as 0 but keeps its place. The sum is unsigned so that long
    // versions wrap around instead of overflowing a signed value.
    r = r * 1000 + static_cast<std::uint64_t>(last);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // With the 1 already in r the last piece counts ten times: "1.2.3" gives 1002003 + 27 = 1002030,
  // and "1.2.3-4" gives 1002034.
  r += 9 * static_cast<std::uint64_t>(last);
  if (suffix) {
    std::string_view s = *suffix;
    if (s.starts_with('+')) s.remove_prefix(1);
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!s.empty() && s.front() != '-' && ec == std::errc{} && p == s.data() + s.size())
      r += static_cast<std::uint64_t>(v);
  }
  return wrap(r);
}

}  // namespace qem_common
