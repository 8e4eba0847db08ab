#include "libzandorix/updater/allowlist.hpp"

#include <fmt/format.h>

#include <vector>

#include "zandorix/build_settings.hpp"

namespace libzandorix::updater {

namespace {

constexpr std::string_view kReleasePieces[] = {"zandorix", "zandorix", "releases", "download"};
// Bounds the work on outside text; a real asset URL is a fraction of this.
constexpr std::size_t kMaxUrlBytes = 4096;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if ((c == 0xE0 && at(1) < 0xA0) || (c == 0xED && at(1) > 0x9F)) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if ((c == 0xF0 && at(1) < 0x90) || (c == 0xF4 && at(1) > 0x8F)) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// One path segment as the WHATWG path state writes it: code points of the path
// percent-encode set become %XX of their UTF-8 bytes. Nothing for text that is not
// UTF-8.
std::optional<std::string> encode_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    if (n == 0) return std::nullopt;
    const auto c = static_cast<unsigned char>(s[i]);
    const bool encode = n > 1 || c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' ||
                        c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    for (std::size_t k = 0; k < n; ++k) {
      if (encode) {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(s[i + k]));
      } else {
        out += s[i + k];
      }
    }
    i += n;
  }
  return out;
}

// The path segments of an https URL whose text (already checked) is `prefix` +
// `rest`, as the WHATWG parser leaves them; nothing when the URL has a query or a
// fragment, or is not text.
std::optional<std::vector<std::string>> parsed_path(std::string_view rest) {
  std::vector<std::string> segments;
  std::string segment;
  std::size_t i = 0;
  for (;; ++i) {
    const bool end = i == rest.size();
    const char c = end ? '\0' : rest[i];
    if (!end && (c == '?' || c == '#')) return std::nullopt;
    if (end || c == '/' || c == '\\') {
      if (double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (single_dot(segment)) {
        if (end) segments.emplace_back();
      } else {
        auto encoded = encode_segment(segment);
        if (!encoded) return std::nullopt;
        segments.push_back(std::move(*encoded));
      }
      segment.clear();
      if (end) break;
    } else {
      segment += c;
    }
  }
  return segments;
}

}  // namespace

std::string release_host() { return zandorix::build::kReleaseHost; }

std::optional<AllowedAsset> allowlisted_asset(std::string_view url, std::string_view host) {
  if (url.size() > kMaxUrlBytes) return std::nullopt;
  // The parser drops leading and trailing C0 controls and spaces, and every tab and
  // line break; the text test below is made on the text as given.
  std::string cleaned;
  std::string_view view = url;
  while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  const std::string prefix = fmt::format("https://{}/", host);
  // Byte for byte: upper case, user information, a port or anything else at this
  // place is refused even where a parser would normalise it.
  if (!view.starts_with(prefix)) return std::nullopt;
  for (const char c : view.substr(prefix.size() - 1))
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  // The prefix fixes the scheme, the host, the absence of user information and of
  // a port; what is left is the path, which must not run into a query or fragment.
  auto segments = parsed_path(std::string_view(cleaned).substr(1));
  if (!segments || segments->size() != 6) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if ((*segments)[i] != kReleasePieces[i]) return std::nullopt;
  if ((*segments)[4].empty() || !is_single_file_name((*segments)[5])) return std::nullopt;
  // Scheme and host as the prefix fixed them, no port, user information, query or
  // fragment: the serialisation is the prefix and the judged segments.
  AllowedAsset asset;
  asset.file_name = (*segments)[5];
  asset.url = fmt::format("https://{}", host);
  for (const auto& segment : *segments) asset.url += "/" + segment;
  return asset;
}

std::optional<AllowedAsset> allowlisted_asset(std::string_view url) {
  return allowlisted_asset(url, release_host());
}

std::optional<std::string> allowlisted_asset_name(std::string_view url, std::string_view host) {
  auto asset = allowlisted_asset(url, host);
  if (!asset) return std::nullopt;
  return std::move(asset->file_name);
}

std::optional<std::string> allowlisted_asset_name(std::string_view url) {
  return allowlisted_asset_name(url, release_host());
}

bool is_single_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return text.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace libzandorix::updater
