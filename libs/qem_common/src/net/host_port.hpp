#pragma once

// Port texts and host-name lookups of the proxy layer and the frame streams. (The
// URL parser keeps its own port rules: a URL port may be empty or carry leading
// zeros past five digits.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"
#include "qem_common/net/socket_addr.hpp"

namespace qem_common::net {

// Decimal 0..65535, at most five digits; with `allow_plus`, one leading "+" is
// accepted.
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus);

// The first IPv4 or IPv6 address getaddrinfo gives for `host` and `port`, looked
// up synchronously: nothing when it gives none, an error (kind Other, the
// resolver's text) when the lookup fails.
Result<std::optional<SocketAddr>> resolve_first_address(const std::string& host,
                                                        std::uint16_t port);

}  // namespace qem_common::net
