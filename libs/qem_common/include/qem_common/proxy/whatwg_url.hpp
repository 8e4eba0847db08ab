#pragma once

// The parts of the WHATWG URL Standard that proxy URLs need: scheme, credentials,
// host (domain, IPv4 with its number forms, IPv6, opaque host), port, and enough
// of path, query and fragment to serialise the URL again. The HTTP relay through
// the rendezvous server sends `path` and `query` as they stand here, so that it
// asks for the same resource as the HTTP client does.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qem_common/proxy/proxy.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::proxy::detail {

struct WhatwgUrl {
  std::string scheme;
  std::string username;
  Secret password;  // wiped when dropped
  std::optional<std::string> host;  // nullopt: no authority at all
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize() const;
};

std::expected<WhatwgUrl, UrlParseErrorKind> parse_whatwg_url(std::string_view input);

}  // namespace qem_common::proxy::detail
