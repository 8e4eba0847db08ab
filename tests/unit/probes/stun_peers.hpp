#pragma once

// STUN peers of the probe tests: coturn (STUN only, on 127.0.0.1 and [::1]) and
// stun-server's stund (127.0.0.1 with 127.0.0.2 as its second address), each on
// a free port, stopped when dropped. Both must be installed (scripts/setup).

#include <cstdint>
#include <memory>
#include <string>

#include "peer_process.hpp"

namespace probes_test {

struct StunPeer {
  std::unique_ptr<peer::TempDir> dir;
  std::unique_ptr<peer::Process> process;
  std::uint16_t port = 0;
  std::string error;  // why it did not start; "" when it runs
};

StunPeer start_coturn();
StunPeer start_stund();

}  // namespace probes_test
