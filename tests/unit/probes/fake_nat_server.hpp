#pragma once

// The rendezvous server's side of the NAT-type test, on 127.0.0.1 ports P and
// P-1: each port reads one TestNatRequest per connection and answers as its
// script says, reporting the source port it saw (plus an offset, to play a
// symmetric NAT). Blocking sockets, one thread per port.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qem_common/rendezvous/rendezvous_message.hpp"

namespace probes_test {

class FakeNatServer {
 public:
  struct Script {
    int key_exchanges_first = 0;   // KeyExchange frames sent before the answer
    bool hang_up = false;          // reads the request, closes without answering
    bool other_message = false;    // answers with a bare ConfigUpdate message instead
    std::int32_t port_offset = 0;  // added to the observed source port
    std::optional<qem_common::rendezvous::ConfigUpdate> cu;
  };
  struct Seen {
    std::uint16_t source_port = 0;
    std::optional<std::int32_t> serial;  // of the request, when one came
  };

  FakeNatServer(Script main, Script below);
  ~FakeNatServer();
  FakeNatServer(const FakeNatServer&) = delete;
  FakeNatServer& operator=(const FakeNatServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections seen on the port P (0) or P-1 (1).
  std::vector<Seen> seen(int which) const;

 private:
  void serve(int which);
  void answer(int which, int fd);

  int fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Script scripts_[2];
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_[2];
  std::thread threads_[2];
};

}  // namespace probes_test
