/*
 * Parses an absolute URL by the WHATWG rules into normalized components, and joins such components
 * back into text. The parser strips whitespace, reads the scheme, cuts off the fragment and the
 * query, and then takes authority and path from what remains. Hosts become an IPv6 address, an
 * IPv4 address, an ASCII domain or, for non-special schemes, an escaped opaque name. Credentials,
 * path, query and fragment are stored already percent-encoded, so serialize() joins them without
 * further escaping. The first problem ends the parse with an error kind, and the one piece of
 * shared state is an ICU handle opened on first need.
 */
#include "proxy/whatwg_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <vector>

namespace qem_common::proxy::detail {

namespace {

// These tests cover ASCII alone and ignore the locale. Unlike std::isalpha, they also accept a
// negative char, which a UTF-8 byte is where char is signed.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires is_hex(c); any other character falls through to the last line and yields a meaningless
// number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects a lower-case scheme. No value means that no port counts as the default, so an explicit
// port is then kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// For these schemes a backslash counts as a slash, the host is treated as a domain, and an empty
// path becomes "/".
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Percent-encode sets of the standard, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets build on one another: path on query, and userinfo on path. A byte added to a lower set
// therefore gets escaped in those above it too.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Escaping ":" and "@" keeps them from being read as separators once the URL is written out again.
// The range from "[" to "^" also takes in the backslash and "]".
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// `out` is a std::string or a Secret.
template <class Out, class Pred>
void percent_encode(Out& out, std::string_view in, Pred in_set) {
  // None of the sets used here contains "%", so existing escapes pass through: "a b%20" becomes
  // "a%20b%20". Going through unsigned char keeps the index into kHex non-negative for bytes above
  // 0x7F.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// Decodes in one pass and does not look at its own output again: "%2541" gives "%41", not "A".
// Incomplete or malformed escapes are copied as they stand.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// "%" is absent because an opaque host may carry escapes. The domain check below adds it, since a
// domain has been decoded by then.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Takes the text without its brackets. piece_index is the next of the eight 16-bit pieces to
  // fill, and compress is the index just after the "::", or -1 while none has been seen.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 beyond the end, so the lookahead below needs no bounds checks of its own.
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece itself, so it stands for at least one zero piece.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    // Refuses a ninth piece and thereby also keeps the array index in range.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // The colon after a piece is consumed further down, so one seen here is the second of a
      // pair. A second "::" would make the number of zeros ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    // Stops after four digits; a fifth is then neither a colon nor the end, and the text is
    // refused.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex turn out to be the first decimal number of an IPv4 tail, so
      // the position goes back to read them again.
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          // Checked after each digit, so the number cannot overflow however long the text is.
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece, the first in the high byte: 192 and 168 give 192 * 256 + 168
        // = 49320, which is 0xC0A8.
        address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The IPv4 tail has consumed the rest of the text, so nothing can follow it.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the very end is refused, while "1::" passes because another colon
      // follows the first.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end, last one first. "1::2" is stored as pieces 0 and
    // 2 with compress = 2 and piece_index = 3. One swap exchanges pieces 2 and 7, leaving zeros
    // between 1 and 2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // best_len starts at 1, so a lone zero does not qualify, and the strict comparison keeps the
    // earlier of two equally long runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already written its own colon, so one more completes the "::". Only
      // at the very start are both needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- IPv4 ----------------------------------------------------------------------

// A part of an IPv4 host in decimal, octal ("0" prefix) or hex ("0x" prefix).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part, as in "1..2", makes the whole address invalid.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left and counts as zero.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Anything past 2^32 is out of range already; stop growing.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

// The labels of a host between its dots, empty ones included.
std::vector<std::string_view> dot_parts(std::string_view in) {
  // The result has at least one element, even for empty input, so callers may use back()
  // unchecked. The views point into the caller's text.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = in.find('.', start);
    parts.push_back(
        in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view in) {
  // Decides whether a host must be an IPv4 address: "1.2.3.foo" is a domain, but "foo.1" is not.
  // One trailing dot is ignored.
  std::vector<std::string_view> parts = dot_parts(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Only digits are tested here, so "09" counts as a number although parse_ipv4_number then
  // refuses it as octal; such a host is an error rather than a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts = dot_parts(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes not named before it, so its limit is 256 to the power 5 -
  // n: 256 with four parts, 2^32 with one. n lies between 1 and 4, which keeps the shift within 8
  // to 32 bits.
  const auto n = numbers.size();
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((ipv4 >> 24) & 0xFF),
                static_cast<unsigned>((ipv4 >> 16) & 0xFF),
                static_cast<unsigned>((ipv4 >> 8) & 0xFF), static_cast<unsigned>(ipv4 & 0xFF));
  return std::string(buf);
}

// ---- international names -----------------------------------------------------

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Whether some label, split on "." alone, begins with "xn--" in any case.
bool has_ace_label(std::string_view domain) {
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    // When no dot is left, dot - start is still larger than what remains, and substr cuts it to
    // the end.
    if (starts_with_ace_prefix(domain.substr(start, dot - start))) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// UTS #46 as URLs use it: bidi and joiner rules checked, deviation characters
// (sharp s, final sigma, the joiners) kept, any ASCII allowed (the caller refuses
// the forbidden ones), and no length limits. Opened once and never closed; ICU
// allows one instance to serve every thread.
const UIDNA* uts46() {
  // Initialization of a local static runs once even if several threads arrive together. A failed
  // opening is remembered as null, so later calls fail too instead of trying again.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                              UIDNA_NONTRANSITIONAL_TO_ASCII |
                                              UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                          &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// ICU checks hyphens and DNS lengths unconditionally; URLs allow both.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Domain to ASCII, not strict: the UTF-8 text `domain` (ill-formed sequences
// count as U+FFFD, which is refused) mapped, checked and punycoded.
std::expected<std::string, UrlParseErrorKind> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::none_of(domain.begin(), domain.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // Lower-casing is enough for plain ASCII. A label with the "xn--" prefix still needs ICU, which
  // checks the punycode inside it.
  if (ascii && !has_ace_label(domain)) {
    // What the full mapping does to such a text, without touching its tables.
    std::string out;
    out.reserve(domain.size());
    for (char c : domain) out.push_back(lower(c));
    return out;
  }
  const UIDNA* idna = uts46();
  // ICU takes 32-bit lengths; this bound keeps both the input size and the buffer of size + 64
  // within that range.
  if (idna == nullptr || domain.size() > INT32_MAX / 4)
    return std::unexpected(UrlParseErrorKind::IdnaError);
  // Punycode rarely outgrows the UTF-8 it stands for; a longer answer is asked for again.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
        static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second attempt uses exactly that. If it
    // overflows again, the failure test below catches it.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // ICU reports in two places: `status` for the call itself and info.errors for faults in the
    // name. Both must be checked, the latter without the ignored bits.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
      return std::unexpected(UrlParseErrorKind::IdnaError);
    out.resize(static_cast<std::size_t>(length));
    // The mapping can remove every character, for example when the name is just a soft hyphen.
    if (out.empty()) return std::unexpected(UrlParseErrorKind::IdnaError);
    return out;
  }
  return std::unexpected(UrlParseErrorKind::IdnaError);
}

// ---- hosts ---------------------------------------------------------------------

std::expected<std::string, UrlParseErrorKind> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" fails here as well, so the text has at least two characters below and size() - 2
    // cannot wrap.
    if (in.back() != ']') return std::unexpected(UrlParseErrorKind::InvalidIpv6Address);
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::unexpected(UrlParseErrorKind::InvalidIpv6Address);
    // Built by appending: g++ 12 at -O2 and above warns falsely on "literal" + std::string&&.
    std::string bracketed = "[";
    bracketed += serialize_ipv6(*a);
    bracketed += ']';
    return bracketed;
  }
  if (!special) {
    // Opaque host: kept as written, with controls and non-ASCII bytes escaped.
    for (char c : in)
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
        return std::unexpected(UrlParseErrorKind::InvalidDomainCharacter);
    std::string out;
    percent_encode(out, in, in_c0_control_set);
    return out;
  }
  // Decoding comes before the mapping, so "%65xample" and "example" end up as the same host.
  const auto decoded = percent_decode(in);
  if (decoded.empty()) return std::unexpected(UrlParseErrorKind::EmptyHost);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ascii.error());
  // Checked after decoding and mapping, because both can produce forbidden characters: "a%2Fb" has
  // turned into "a/b" by now.
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::unexpected(UrlParseErrorKind::InvalidDomainCharacter);
  // A host that ends in a number must be a valid IPv4 address; there is no falling back to a
  // domain name.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(UrlParseErrorKind::InvalidIpv4Address);
    return *v4;
  }
  return std::move(*ascii);
}

// ---- paths ---------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The escaped spellings count too, in either case. They are 4 or 6 characters long, so other
// lengths are dismissed without building a string.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string l;
    for (char c : s) l.push_back(lower(c));
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
  }
  return false;
}

// A hierarchical path (starting with "/" unless empty), dot segments resolved.
std::string parse_path(std::string_view in, bool special) {
  // Nothing left after the authority: a non-special URL keeps an empty path
  // ("socks5://" stays as written); the caller gives a special URL its "/".
  if (in.empty()) return {};
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) start = 1;
  // start may equal the size: after a trailing slash, one more empty segment is added, which keeps
  // "/a/" distinct from "/a".
  while (start <= in.size()) {
    std::size_t end = start;
    while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
    const auto seg = in.substr(start, end - start);
    const bool last = end >= in.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b", adds an empty
      // segment and gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(encoded, seg, in_path_set);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::expected<WhatwgUrl, UrlParseErrorKind> parse_whatwg_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  if (input.size() > 0xFFFFFFFFull) return std::unexpected(UrlParseErrorKind::Overflow);

  WhatwgUrl url;
  std::size_t p = 0;
  if (input.empty() || !is_alpha(input[0]))
    return std::unexpected(UrlParseErrorKind::RelativeUrlWithoutBase);
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.'))
    ++p;
  // "example.com/x" fails here because the scan stops at the slash, whereas "example.com:80"
  // passes with "example.com" as its scheme.
  if (p >= input.size() || input[p] != ':')
    return std::unexpected(UrlParseErrorKind::RelativeUrlWithoutBase);
  // Stored in lower case because is_special and default_port compare with lower-case names.
  for (std::size_t i = 0; i < p; ++i) url.scheme.push_back(lower(input[i]));
  std::string_view rest = std::string_view(input).substr(p + 1);
  const bool special = is_special(url.scheme);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Split off fragment and query first; they never belong to the authority.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string f;
    percent_encode(f, rest.substr(hash + 1), in_fragment_set);
    url.fragment = std::move(f);
    rest = rest.substr(0, hash);
  }
  std::string_view query_text;
  // Kept apart from the text so that a bare "?" yields a query that is present but empty.
  bool has_query = false;
  // The fragment is already gone, so a "?" behind the "#" stays part of the fragment.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query_text = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last "@" separates the credentials from the host, so in "a@b@host" the user name is
    // "a@b", stored as "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (url.scheme == "file") return std::unexpected(UrlParseErrorKind::InvalidDomainCharacter);
      const auto userinfo = authority.substr(0, at);
      // The first colon ends the user name, so a password may contain colons. Without one,
      // substr(0, npos) takes the whole text as the user name.
      const auto colon = userinfo.find(':');
      percent_encode(url.username, userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos)
        percent_encode(url.password, userinfo.substr(colon + 1), in_userinfo_set);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::unexpected(UrlParseErrorKind::EmptyHost);
    }

    // The port separator is the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    // The colons inside an IPv6 address must not be taken for the port separator.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const auto host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (host_text.empty()) return std::unexpected(UrlParseErrorKind::EmptyHost);
      if (url.scheme == "file") return std::unexpected(UrlParseErrorKind::InvalidDomainCharacter);
      const auto port_text = authority.substr(colon + 1);
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::unexpected(UrlParseErrorKind::InvalidPort);
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the sum cannot overflow; leading zeros do no harm.
        if (port > 65535) return std::unexpected(UrlParseErrorKind::InvalidPort);
      }
      if (!port_text.empty() && default_port(url.scheme) != port)
        url.port = static_cast<std::uint16_t>(port);
    }
    if (host_text.empty()) {
      if (special && url.scheme != "file") return std::unexpected(UrlParseErrorKind::EmptyHost);
      // A host that is present but empty differs from none: serialize() then still writes the
      // "//".
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::unexpected(host.error());
      url.host = *host;
      if (url.scheme == "file" && url.host == "localhost") url.host = "";
    }
  }

  // A file URL always has a host, empty unless an authority names one.
  if (url.scheme == "file" && !url.host) url.host = "";

  // With no authority and no leading slash, as in "mailto:x", the rest is not a list of segments,
  // so dots and slashes in it stay as they are.
  if (!has_authority && !rest.empty() && !is_slash(rest.front()) && !special) {
    url.opaque_path = true;
    percent_encode(url.path, rest, in_c0_control_set);
  } else {
    url.path = parse_path(rest, special);
    if (special && url.path.empty()) url.path.push_back('/');  // not = "/": a false g++ 12 warning
  }
  if (has_query) {
    std::string q;
    percent_encode(q, query_text, special ? in_special_query_set : in_query_set);
    url.query = std::move(q);
  }
  return url;
}

// Appended piece by piece: g++ 12 at -O2 and above warns falsely on "literal" + std::string&&.
std::string WhatwgUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += "@";
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. "/." prevents
    // that, and parsing removes it again as a dot segment.
    out += "/.";
  }
  out += path;
  // Tests for presence rather than content, so an empty query or fragment keeps its "?" or "#".
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace qem_common::proxy::detail
