#pragma once

// The general UTF-8 check, for every text that must be well-formed before it is
// read, stored or shown.

#include <string>
#include <string_view>

namespace qem_common {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with each byte that starts no well-formed sequence replaced by U+FFFD,
// for showing what another program wrote.
std::string lossy_utf8(std::string_view text);

// `text` with each maximal ill-formed prefix (the bytes of a sequence up to where
// it breaks off) replaced by one U+FFFD: the stored texts' form, so that a cut
// sequence costs one replacement rather than one per byte.
std::string lossy_utf8_by_prefix(std::string_view text);

}  // namespace qem_common
