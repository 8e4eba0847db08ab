#include "stun_peers.hpp"

namespace probes_test {

StunPeer start_coturn() {
  StunPeer p;
  const std::string exe = peer::find_program({"/usr/bin/turnserver"});
  if (exe.empty()) {
    p.error = "coturn (/usr/bin/turnserver) is not installed";
    return p;
  }
  p.dir = std::make_unique<peer::TempDir>();
  const auto root = p.dir->path();
  // A free port can be taken by another test before coturn binds it, and coturn
  // then retries for ever: a start that does not come up tries a fresh port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    p.process = std::make_unique<peer::Process>();
    p.port = peer::free_port();
    const std::vector<std::string> argv = {exe,
                                           "-n",
                                           "--stun-only",
                                           "--no-cli",
                                           "--no-tls",
                                           "--no-dtls",
                                           "-L",
                                           "127.0.0.1",
                                           "-L",
                                           "::1",
                                           "-p",
                                           std::to_string(p.port),
                                           "--log-file",
                                           "stdout",
                                           "--simple-log",
                                           "--pidfile",
                                           (root / "turnserver.pid").string(),
                                           "--db",
                                           (root / "turndb").string()};
    // coturn listens on TCP too: the TCP listener stands for the UDP one being up.
    if (p.process->start(argv, root / "turnserver.log") &&
        p.process->wait_listening(p.port, std::chrono::seconds(10)) &&
        p.process->wait_listening(p.port, std::chrono::seconds(10), true)) {
      p.error.clear();
      return p;
    }
    p.error = "coturn did not start: " + p.process->log();
    p.process->stop();
  }
  return p;
}

StunPeer start_stund() {
  StunPeer p;
  const std::string exe = peer::find_program({"/usr/sbin/stund", "/usr/bin/stund"});
  if (exe.empty()) {
    p.error = "stun-server (stund) is not installed";
    return p;
  }
  p.dir = std::make_unique<peer::TempDir>();
  p.process = std::make_unique<peer::Process>();
  p.port = peer::free_port();
  // stund needs a second address and port of its own for its change requests.
  const std::vector<std::string> argv = {exe,
                                         "-h",
                                         "127.0.0.1",
                                         "-a",
                                         "127.0.0.2",
                                         "-p",
                                         std::to_string(p.port),
                                         "-o",
                                         std::to_string(peer::free_port())};
  if (!p.process->start(argv, p.dir->path() / "stund.log")) p.error = "stund did not start";
  return p;  // UDP only: the first query's retransmissions wait for it
}

}  // namespace probes_test
