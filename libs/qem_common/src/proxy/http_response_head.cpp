/*
 * Parses the head of an HTTP/1.0 or 1.1 response in one forward pass, yielding the status code,
 * the number of header lines and whether the closing empty line was reached. Running out of bytes
 * is no error: the result so far is returned without complete being set. No state is kept between
 * calls, so with more bytes the parse starts again from the beginning. A byte that breaks the
 * grammar gives an error naming the part being read.
 */
#include "qem_common/proxy/http_response_head.hpp"

namespace qem_common::proxy {

namespace {

// Token bytes as HTTP defines them: visible ASCII without the separators below. "-" and "_" pass,
// a space or ":" does not.
bool is_token(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
    case '"':
      return false;
    default:
      return true;
  }
}

// HTAB, SP, visible ASCII and obs-text.
bool is_field_byte(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7F); }

}  // namespace

std::expected<ResponseHead, HttpParseErrorKind> parse_response_head(std::string_view head,
                                                                    std::size_t slots) {
  ResponseHead out;
  std::size_t p = 0;
  const std::size_t n = head.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };

  // Empty lines before the status line are passed over; a CR among them must be
  // followed by LF like any other line end.
  while (p < n) {
    if (at(p) == '\r') {
      // A CR as the last byte may be half of a CRLF, so it counts as incomplete, not as wrong. The
      // other CR checks below follow the same rule.
      if (p + 1 >= n) return out;
      if (at(p + 1) != '\n') return std::unexpected(HttpParseErrorKind::NewLine);
      p += 2;
    } else if (at(p) == '\n') {
      p += 1;
    } else {
      break;
    }
  }
  if (p >= n) return out;

  // Version: exactly "HTTP/1." and one of 0, 1.
  constexpr std::string_view kPrefix = "HTTP/1.";
  // Compared byte by byte, so "HTT" is merely incomplete while "HTX" fails at its third byte.
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (p + i >= n) return out;
    if (head[p + i] != kPrefix[i]) return std::unexpected(HttpParseErrorKind::Version);
  }
  p += kPrefix.size();
  if (p >= n) return out;
  if (head[p] != '0' && head[p] != '1') return std::unexpected(HttpParseErrorKind::Version);
  ++p;
  if (p >= n) return out;
  if (head[p] != ' ') return std::unexpected(HttpParseErrorKind::Version);
  ++p;

  // Status code: three digits.
  std::uint16_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (p >= n) return out;
    if (head[p] < '0' || head[p] > '9') return std::unexpected(HttpParseErrorKind::Status);
    code = static_cast<std::uint16_t>(code * 10 + (head[p] - '0'));
    ++p;
  }
  // Stored only after all three digits, so "20" leaves it unset. From here on even an incomplete
  // result carries the code.
  out.code = code;
  if (p >= n) return out;

  // Reason phrase (optional).
  if (head[p] == ' ') {
    ++p;
    while (true) {
      if (p >= n) return out;
      const auto c = at(p);
      if (c == '\r') {
        if (p + 1 >= n) return out;
        if (at(p + 1) != '\n') return std::unexpected(HttpParseErrorKind::Status);
        p += 2;
        break;
      }
      if (c == '\n') {
        ++p;
        break;
      }
      if (!is_field_byte(c)) return std::unexpected(HttpParseErrorKind::Status);
      ++p;
    }
  } else if (head[p] == '\r') {
    if (p + 1 >= n) return out;
    if (at(p + 1) != '\n') return std::unexpected(HttpParseErrorKind::Status);
    p += 2;
  } else if (head[p] == '\n') {
    ++p;
  } else {
    // A fourth digit, as in "2000", ends up here.
    return std::unexpected(HttpParseErrorKind::Status);
  }

  // Header lines until the empty line.
  while (true) {
    if (p >= n) return out;
    if (at(p) == '\r') {
      if (p + 1 >= n) return out;
      if (at(p + 1) != '\n') return std::unexpected(HttpParseErrorKind::NewLine);
      out.complete = true;
      return out;
    }
    if (at(p) == '\n') {
      out.complete = true;
      return out;
    }
    // Tested when a further header line begins, so exactly `slots` headers pass: with 2 slots, the
    // first byte of a third line is refused.
    if (out.header_count == slots) return std::unexpected(HttpParseErrorKind::TooManyHeaders);
    // Name: one or more token bytes, then ":".
    if (!is_token(at(p))) return std::unexpected(HttpParseErrorKind::HeaderName);
    // No space may stand before the colon: "Host : x" fails as a header name. A continuation line,
    // which begins with a space, already failed above.
    while (true) {
      if (p >= n) return out;
      if (at(p) == ':') break;
      if (!is_token(at(p))) return std::unexpected(HttpParseErrorKind::HeaderName);
      ++p;
    }
    ++p;
    while (p < n && (at(p) == ' ' || at(p) == '\t')) ++p;
    // Value up to the line end.
    while (true) {
      if (p >= n) return out;
      const auto c = at(p);
      if (c == '\r') {
        if (p + 1 >= n) return out;
        if (at(p + 1) != '\n') return std::unexpected(HttpParseErrorKind::HeaderValue);
        p += 2;
        break;
      }
      if (c == '\n') {
        ++p;
        break;
      }
      if (!is_field_byte(c)) return std::unexpected(HttpParseErrorKind::HeaderValue);
      ++p;
    }
    // Counted only once the line end has been read, so a header cut off in the middle is not
    // included.
    ++out.header_count;
  }
}

}  // namespace qem_common::proxy
