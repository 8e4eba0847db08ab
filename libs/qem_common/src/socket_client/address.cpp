/*
 * Splits "host:port" addresses and rewrites them, either into WebSocket URLs or with a shifted
 * port. split_host_port() does the parsing and gives nullopt for input without a usable port;
 * websocket_url() and offset_port() both build on it and hand such input back as it came. The
 * choice of URL also depends on connection options and on the rendezvous server's port, which are
 * looked up on each call that needs them.
 */
#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "qem_common/socket_client/socket_client.hpp"
#include "tls/option_source.hpp"

namespace qem_common::socket_client {

namespace {

constexpr const char* kIpv4Pattern =
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";
constexpr const char* kIpv6Pattern =
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";

// Built on first use and never deleted, so the pattern stays usable while other statics are
// destroyed.
const RE2& ipv4_re() {
  static auto* re = new RE2(kIpv4Pattern);
  return *re;
}
const RE2& ipv6_re() {
  static auto* re = new RE2(kIpv6Pattern);
  return *re;
}

// The parts are views into s and live no longer than its text. Without a separator the result is
// one part, and a trailing separator gives an empty last part.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// A signed 32-bit decimal number, one leading sign allowed; nullopt otherwise.
// Not the proxy layer's 16-bit port parser: these ports are shifted past 65535
// on purpose (websocket_url, offset_port), so the wider range must read.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  // from_chars reads a minus but not a plus, so the plus is dropped here, and "+-5" must be
  // refused by hand.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  std::int32_t v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address) {
  if (RE2::FullMatch(address, ipv6_re())) {
    // A bare IPv6 address has no port that could be told from its last group.
    if (!address.starts_with("[")) return std::nullopt;
    const auto parts = split_all(address, "]:");
    if (parts.size() != 2) return std::nullopt;
    const auto port = parse_i32(parts[1]);
    if (!port || *port < 1) return std::nullopt;
    // The separator took the bracket with it: "[2001:db8::1]:443" splits into "[2001:db8::1" and
    // "443", so "]" is put back.
    return std::pair{std::string(parts[0]) + "]", *port};
  }
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  const auto parts = split_all(address, ":");
  if (parts.size() != 2) return std::nullopt;
  const auto port = parse_i32(parts[1]);
  if (!port || *port < 1) return std::nullopt;
  return std::pair{std::string(parts[0]), *port};
}

std::string websocket_url(std::string_view target) {
  if (detail::connect_option("allow-websocket") != "Y") return std::string(target);
  if (target.empty()) return {};
  if (target.starts_with("ws://") || target.starts_with("wss://")) return std::string(target);
  const auto split = split_host_port(target);
  if (!split) return std::string(target);
  const auto& [host, port] = *split;

  std::int64_t rendezvous_port = kRendezvousPort;
  if (auto r = split_host_port(detail::rendezvous_server())) rendezvous_port = r->second;

  // Ports are computed in 64 bits: a target port near the top of the 32-bit range
  // must not wrap around.
  const std::int64_t p = port;
  std::int64_t ws_port;
  const char* path;
  if (p == rendezvous_port) {
    ws_port = p + 2;
    path = "/ws/id";
  } else if (p == rendezvous_port - 1) {
    // Both rendezvous ports lead to one WebSocket port: with rendezvous port 5000, 5000 + 2 and
    // 4999 + 3 are both 5002.
    ws_port = p + 3;
    path = "/ws/id";
  } else {
    ws_port = p + 2;
    path = "/ws/relay";
  }

  if (RE2::FullMatch(target, ipv4_re()) || RE2::FullMatch(target, ipv6_re()))
    return "ws://" + host + ":" + std::to_string(ws_port);
  // A host name gets no port in its URL: the path alone tells the services apart, and ws_port is
  // used only for literal addresses.
  const auto api = detail::connect_option("api-server");
  const char* scheme = (api.size() >= 5 && api.starts_with("https")) ? "wss" : "ws";
  return std::string(scheme) + "://" + host + path;
}

std::string offset_port(std::string_view address, std::int32_t offset) {
  const auto split = split_host_port(address);
  if (!split) return std::string(address);
  // "host:100" with offset -1 becomes "host:99"; the sum is taken in 64 bits so it cannot
  // overflow.
  return split->first + ":" + std::to_string(static_cast<std::int64_t>(split->second) + offset);
}

}  // namespace qem_common::socket_client
