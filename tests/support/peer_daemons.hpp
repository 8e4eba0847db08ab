#pragma once

// Real proxy, TLS and WebSocket daemons from Debian packages, started on a free
// loopback port inside a test's temporary folder. A daemon that is not installed
// or does not come up leaves `skip` saying why; the test then skips.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer_process.hpp"

namespace peer {

struct Daemon {
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;
  std::string skip;  // why it could not be started; "" when it runs
  explicit operator bool() const { return skip.empty(); }
};

using Credentials = std::optional<std::pair<std::string, std::string>>;

// tinyproxy on 127.0.0.1, with BasicAuth when credentials are given.
Daemon start_tinyproxy(const TempDir& dir, const Credentials& auth = std::nullopt);
// squid on 127.0.0.1, no authentication, no cache. With `ssl_ports` it has the
// usual rule of a deployed squid: CONNECT only to port 443 and those ports.
Daemon start_squid(const TempDir& dir, const std::vector<std::uint16_t>& ssl_ports = {});
// stunnel on 127.0.0.1 with the given certificate-and-key PEM, forwarding to
// 127.0.0.1:`connect_port`.
Daemon start_stunnel(const TempDir& dir, std::uint16_t connect_port,
                     const std::filesystem::path& cert_and_key);
// microsocks on 127.0.0.1, with user-name and password authentication when given.
Daemon start_microsocks(const TempDir& dir, const Credentials& auth = std::nullopt);
// dante on 127.0.0.1; without credentials it asks for no authentication. With
// them it asks for the user-name method, which checks the system's user database:
// the daemon then runs in a private mount namespace whose /etc/passwd and
// /etc/shadow hold that one extra user (root and unshare needed, else it skips).
Daemon start_danted(const TempDir& dir, const Credentials& auth = std::nullopt);
// nginx on 127.0.0.1 answering "/moved" with 301 and everything else with 404.
Daemon start_nginx_status(const TempDir& dir);
// The python3-websockets peer (ws_peer.py beside the connect tests), plain or TLS.
Daemon start_ws_peer(const TempDir& dir, const std::filesystem::path& script,
                     const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>&
                         tls = std::nullopt);

}  // namespace peer
