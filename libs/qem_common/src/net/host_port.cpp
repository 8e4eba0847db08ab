/*
 * Turns port text into a number and a host name into its first IPv4 or IPv6 address.
 */
#include "net/host_port.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qem_common::net {

std::optional<std::uint16_t> parse_port(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  // Five digits reach at most 99999, so the sum cannot overflow before the range check. Leading
  // zeros count towards the five: "00080" gives 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

Result<std::optional<SocketAddr>> resolve_first_address(const std::string& host,
                                                        std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno.
    return make_error(ErrorKind::Other, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  // Stays empty, which is a success and not an error, when no result is IPv4 or IPv6.
  std::optional<SocketAddr> first;
  for (auto* ai = res; ai != nullptr && !first; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddr ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    first = ep;
  }
  ::freeaddrinfo(res);
  return first;
}

}  // namespace qem_common::net
