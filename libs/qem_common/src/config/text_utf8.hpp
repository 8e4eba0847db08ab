// UTF-8 repair shared by the record reader, the TOML writer and the opening of
// sealed texts; the plain well-formedness check is qem_common::is_valid_utf8
// (qem_common/utf8.hpp).
#pragma once

#include <string>
#include <string_view>

namespace qem_common::config::detail {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts there;
// `good` receives how many bytes of it were well-formed (at least 1).
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& good) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) {
    good = 1;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    good = 1;
    return 0;
  }
  good = 1;
  while (good < len && i + good < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + good]);
    if (good == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    ++good;
  }
  return good == len ? len : 0;
}

// Invalid sequences become U+FFFD, one per maximal ill-formed prefix.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t good = 0;
    if (std::size_t len = utf8_sequence(s, i, good); len != 0) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return out;
}

}  // namespace qem_common::config::detail
