#pragma once

// The options the connectors read ("allow-websocket", "api-server",
// "allow-insecure-tls-fallback") and the rendezvous server address, looked up
// afresh on every call so a change applies to the next connection.

#include <string>
#include <string_view>

namespace qem_common::detail {

// The option's value through the option layers; "" when no layer holds it.
std::string connect_option(std::string_view key);

// The configured rendezvous server address ("host:port" or "host"); "" when none.
std::string rendezvous_server();

}  // namespace qem_common::detail
