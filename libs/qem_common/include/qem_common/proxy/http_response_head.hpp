#pragma once

// The HTTP/1.x response-head parser of the proxy exchange: status line and up to
// a fixed number of header lines, nothing kept but the status code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qem_common/proxy/proxy.hpp"

namespace qem_common::proxy {

inline constexpr std::size_t kResponseHeaderSlots = 16;

struct ResponseHead {
  // Set as soon as the status line is read, also when the head is incomplete.
  std::optional<std::uint16_t> code;
  bool complete = false;
  std::size_t header_count = 0;
};

// Parses `head` as "HTTP/1.0|1.1 SP 3DIGIT [SP reason] CRLF *(header CRLF) CRLF"
// (bare LF accepted as a line end, leading empty lines skipped) with room for
// `slots` headers. An incomplete head is no error: `complete` stays false.
std::expected<ResponseHead, HttpParseErrorKind> parse_response_head(
    std::string_view head, std::size_t slots = kResponseHeaderSlots);

}  // namespace qem_common::proxy
