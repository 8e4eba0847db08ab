#pragma once

// The API server's base address from the settings, and the URL rules built on it.

#include <cstdint>
#include <string>
#include <string_view>

namespace libzandorix::common {

// API port used when the rendezvous server has no port, and the offset from the
// rendezvous port to the API port.
inline constexpr std::int32_t kApiPort = 21114;
inline constexpr std::int32_t kApiPortOffset = -2;

// The base address (possibly empty) from the "api-server" and
// "custom-rendezvous-server" values.
std::string get_api_server(std::string_view api_server, std::string_view custom_rendezvous);

// `server` when non-empty, else FALLBACK_RENDEZVOUS_SERVER (possibly empty).
std::string get_custom_rendezvous_server(std::string_view server);

// BUILTIN_SETTINGS[key], "" when absent.
std::string get_builtin_option(std::string_view key);

// True when the URL's host is the configured API server's host (case-insensitive;
// ports and schemes are not compared). False for an empty or public API server.
bool is_api_server_url(std::string_view url);

// scheme://host[:port] (a port only when not the scheme's default), or
// "<invalid-url>": never user information, path, query or fragment.
std::string url_origin_for_log(std::string_view url);

}  // namespace libzandorix::common
