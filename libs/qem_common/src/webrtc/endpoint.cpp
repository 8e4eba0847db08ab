/*
 * Converts between session descriptions and endpoint strings, and turns the ICE server option into
 * a server list. Encoding strips the candidates from the SDP, wraps it in a JSON object and puts a
 * prefix before its Base64 form; decode_endpoint undoes the outer layers and
 * parse_session_description then reads the JSON. The server list is built item by item: unusable
 * items are skipped rather than failing the whole option, and default STUN servers are added when
 * no STUN entry is left. The SDP fingerprint is left to the WebRTC module.
 */
#include "qem_common/webrtc/endpoint.hpp"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "proxy/whatwg_url.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/writer.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"
#include "qem_common/utf8.hpp"
#include "webrtc/webrtc_stack.hpp"

#ifndef ZANDORIX_DEFAULT_STUN_URLS
#error "ZANDORIX_DEFAULT_STUN_URLS must be set by the build"
#endif

namespace qem_common::webrtc {

namespace {

constexpr std::string_view kLogTarget = "qem_common::webrtc";

constexpr std::string_view kCandidateLine = "a=candidate:";
constexpr std::string_view kEndOfCandidatesLine = "a=end-of-candidates";

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result always has at least one element.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Length in bytes of the Unicode white-space character at the front of `s`, or 0.
std::size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
    // The upper bound alone also lets through third bytes below 0x80, which are not UTF-8
    // continuation bytes; the return turns those into 0.
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return b2 >= 0x80 ? 3 : 0;                                          // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Finds a white-space character at the end by trying tails of one to three bytes. A tail counts
// only when the character fills it entirely: for "a" followed by C2 A0, the one-byte tail A0 gives
// 0 and the two-byte tail gives 2.
std::size_t unicode_space_before(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    if (unicode_space_at(tail) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (auto n = unicode_space_at(s)) s.remove_prefix(n);
  while (auto n = unicode_space_before(s)) s.remove_suffix(n);
  return s;
}

// Percent-decodes, then replaces what is not well-formed UTF-8 by U+FFFD.
std::string percent_decode_lossy(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two more characters after the percent sign. A cut-off or non-hex escape such as "%4"
    // at the end or "%zz" is copied literally.
    if (s[i] == '%' && i + 3 <= s.size()) {
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own increment steps over the third
        // character.
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  // One U+FFFD per maximal ill-formed prefix, as URL decoding does.
  return lossy_utf8_by_prefix(raw);
}

// A decimal port 0..65535, optionally after one "+".
std::optional<unsigned> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and
    // cannot overflow however long the text is. Leading zeros are harmless: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// What of a path-form item may be shown in a log: everything up to its last "@"
// (user name and password) is left out.
std::string_view without_credentials(std::string_view path) {
  const auto at = path.rfind('@');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Where an ICE item points; the port stays at kDefaultIcePort unless the item names one.
struct HostPort {
  std::string host;
  unsigned port = kDefaultIcePort;
};

// Host and port of the form scheme:host[:port]; nullopt to skip the item.
std::optional<HostPort> path_host_port(std::string_view p) {
  if (p.empty()) return std::nullopt;
  if (p.front() == '[') {
    const auto close = p.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so "[::1]:3479" gives "[::1]" and 3479. What follows the
    // bracket without being a valid port leaves the default port, whereas an invalid port after an
    // unbracketed host drops the item.
    HostPort hp{std::string(p.substr(0, close + 1)), kDefaultIcePort};
    const auto rest = p.substr(close + 1);
    if (rest.size() >= 2 && rest.front() == ':') {
      if (auto port = parse_port(rest.substr(1))) hp.port = *port;
    }
    return hp;
  }
  const auto colons = std::count(p.begin(), p.end(), ':');
  // Without brackets it cannot be told where an IPv6 address ends and a port begins: in
  // "2001:db8::1:3478" the last group could be either.
  if (colons >= 2) {
    ZLOG_WARN(kLogTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port",
              without_credentials(p));
    return std::nullopt;
  }
  if (colons == 0) return HostPort{std::string(p), kDefaultIcePort};
  const auto colon = p.find(':');
  // A lone ":" in front leaves no host at all ("stun::3478"): unusable.
  if (colon == 0) return std::nullopt;
  auto port = parse_port(p.substr(colon + 1));
  // This includes an empty port: "h.example:" is dropped instead of getting the default.
  if (!port) {
    ZLOG_WARN(kLogTarget, "Ignoring ICE server {}: invalid port", without_credentials(p));
    return std::nullopt;
  }
  return HostPort{std::string(p.substr(0, colon)), *port};
}

// Inverts sdp_type_name by comparing against each name, case-sensitively. A new SdpType value has
// to join this list as well, or its name would be written by encode_endpoint and refused by the
// parser.
std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  for (auto t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback,
                 SdpType::Unspecified}) {
    if (sdp_type_name(t) == name) return t;
  }
  return std::nullopt;
}

// The error is described against the text, so callers pass the same text that the reader was built
// on.
Error json_error(const json::ReadError& e, std::string_view text) {
  return Error(ErrorKind::InvalidData, e.describe(text));
}

}  // namespace

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
    case SdpType::Unspecified: break;
  }
  return "Unspecified";
}

const std::vector<std::string>& default_stun_urls() {
  // Split once on the first call and shared from then on; the list is never freed, so the returned
  // reference stays valid.
  static const auto* urls = new std::vector<std::string>(split_commas(ZANDORIX_DEFAULT_STUN_URLS));
  return *urls;
}

// Builds the prefixed Base64 form of a JSON object with the SDP and its type. Candidate lines are
// left out whatever relay_only says; the flag only decides whether "ice_policy" is written.
Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only) {
  std::string sdp;
  sdp.reserve(description.sdp.size());
  std::string_view rest = description.sdp;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // A carriage return is removed only as part of a line break. Every kept line then gets CRLF,
    // so "v=0\n", "v=0\r\n" and an unterminated "v=0" all come out as "v=0\r\n".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kCandidateLine) || line.starts_with(kEndOfCandidatesLine)) continue;
    sdp.append(line);
    sdp.append("\r\n");
  }
  json::Output out(sdp.size() + 64);
  auto obj = json::ObjectWriter::open(out);
  if (!relay_only) json::write_string(obj.key("ice_policy"), "all");
  json::write_string(obj.key("sdp"), sdp);
  json::write_string(obj.key("type"), sdp_type_name(description.type));
  obj.close();
  const std::string_view text = out.view();
  // The length libsodium reports includes the terminating NUL, which sodium_bin2base64 also
  // writes: 3 bytes of text need 4 characters plus 1.
  std::string b64(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return std::string(kEndpointPrefix) + b64;
}

// Undoes the prefix and the Base64 layer only. The result is checked to be UTF-8 but not to be
// JSON; that is left to parse_session_description.
Result<std::string> decode_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kEndpointPrefix))
    return make_error(ErrorKind::InvalidInput, "Invalid WebRTC endpoint format");
  auto decoded = password_security::base64_decode(endpoint.substr(kEndpointPrefix.size()));
  if (!decoded) return make_error(ErrorKind::InvalidInput, "Failed to decode Base64 SDP");
  if (!json::is_valid_utf8(*decoded))
    return make_error(ErrorKind::InvalidInput, "Failed to convert decoded bytes to UTF-8");
  return std::move(*decoded);
}

// Reads one JSON object that must hold "type" and "sdp", both strings, in either order. Other
// members, such as the "ice_policy" that encode_endpoint writes, are skipped. Every failure comes
// back as an InvalidData error.
Result<SessionDescription> parse_session_description(std::string_view text) {
  json::Reader r(text);
  // Comes before any parsing; the reader is already there because it builds the error.
  if (!json::is_valid_utf8(text)) return std::unexpected(json_error(r.error(json::ErrorCode::InvalidUtf8), text));
  if (r.peek_ws() != '{') {
    auto e = r.invalid_type_here("struct RTCSessionDescription");
    return std::unexpected(json_error(e, text));
  }
  r.advance();
  if (auto s = r.enter(); !s) return std::unexpected(json_error(s.error(), text));
  std::optional<SdpType> type;
  std::optional<std::string> sdp;
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(json_error(key.error(), text));
    // The outer result carries a syntax error, while an empty inner value marks the end of the
    // object.
    if (!*key) break;
    const std::string name(**key);
    if (name == "type" || name == "sdp") {
      // A repeated "type" or "sdp" is refused before its value is read, even if the value would be
      // the same.
      if ((name == "type" && type) || (name == "sdp" && sdp)) {
        json::ReadError e{json::ErrorCode::DuplicateField, "duplicate field `" + name + "`"};
        return std::unexpected(json_error(r.place(std::move(e)), text));
      }
      if (auto c = r.parse_colon(); !c) return std::unexpected(json_error(c.error(), text));
      if (r.peek_ws() != '"') {
        auto e = r.invalid_type_here("a string");
        return std::unexpected(json_error(e, text));
      }
      auto value = r.parse_str();
      if (!value) return std::unexpected(json_error(value.error(), text));
      if (name == "sdp") {
        sdp = std::string(*value);
      } else {
        type = sdp_type_from_name(*value);
        if (!type) {
          json::ReadError e{json::ErrorCode::UnknownVariant,
                            "unknown variant `" + std::string(*value) +
                                "`, expected one of `offer`, `pranswer`, `answer`, `rollback`, "
                                "`Unspecified`"};
          return std::unexpected(json_error(r.place(std::move(e)), text));
        }
      }
    } else if (auto s = r.skip_member_value(); !s) {
      return std::unexpected(json_error(s.error(), text));
    }
  }
  r.end_object();
  // Only white space may follow the object's closing brace.
  if (r.peek_ws() != -1)
    return std::unexpected(json_error(r.error(json::ErrorCode::TrailingCharacters), text));
  // When both members are absent the error names "type": the object {} gives "missing field
  // `type`".
  if (!type || !sdp) {
    json::ReadError e{json::ErrorCode::MissingField,
                      std::string("missing field `") + (type ? "sdp" : "type") + "`"};
    return std::unexpected(json_error(r.place(std::move(e)), text));
  }
  return SessionDescription{*type, std::move(*sdp)};
}

// The work is done by the function table of the WebRTC module; if that table cannot be had, its
// error is returned.
Result<std::string> sdp_fingerprint(std::string_view sdp) {
  auto found = webrtc_stack();
  if (!found) return std::unexpected(found.error());
  return (*found)->sdp_fingerprint(sdp);
}

std::vector<IceServer> parse_ice_servers(std::string_view option) {
  std::vector<IceServer> servers;
  for (const auto& raw_item : split_commas(option)) {
    const auto item = trim_unicode(raw_item);
    auto url = proxy::detail::parse_whatwg_url(item);
    // An empty piece, as left by a trailing comma, holds no URL and is dropped here without a
    // warning.
    if (!url) continue;
    const std::string& scheme = url->scheme;
    if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") continue;
    HostPort hp;
    if (url->host) {
      hp.host = *url->host;
      hp.port = url->port ? *url->port : kDefaultIcePort;
    } else {
      // The URL's path: the text after "scheme:" up to the query or fragment as the
      // parser leaves it, with tabs and line breaks removed and other control
      // characters percent-encoded, so none of them reaches the WebRTC stack.
      auto found = path_host_port(url->path);
      if (!found) continue;
      hp = std::move(*found);
    }
    // A URL may have a host that is present but empty, which the check for url->host lets through.
    if (hp.host.empty()) continue;
    IceServer server;
    server.username = percent_decode_lossy(url->username);
    server.credential = percent_decode_lossy(url->password);
    const bool turn = scheme == "turn" || scheme == "turns";
    // Tested after decoding, and both parts are required. The form without "//" fills neither
    // field, so a TURN server written as "turn:h.example:3478" is skipped here.
    if (turn && (server.username.empty() || server.credential.empty())) {
      ZLOG_WARN(kLogTarget,
                "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
                scheme, without_credentials(hp.host), hp.port, scheme);
      continue;
    }
    // The port is always written out, even when it is the default, and the credentials travel in
    // their own fields, not in the URL.
    server.urls.push_back(fmt::format("{}:{}:{}", scheme, hp.host, hp.port));
    servers.push_back(std::move(server));
  }
  // Calling front() is valid because each server received its URL before it was added to the list.
  const bool has_stun = std::any_of(servers.begin(), servers.end(), [](const IceServer& s) {
    return s.urls.front().starts_with("stun:") || s.urls.front().starts_with("stuns:");
  });
  // The defaults go in front as one entry holding all their URLs. An empty option therefore gives
  // just that entry, and an option with only TURN servers gives the defaults followed by those.
  if (!has_stun) servers.insert(servers.begin(), IceServer{default_stun_urls(), "", ""});
  return servers;
}

}  // namespace qem_common::webrtc
