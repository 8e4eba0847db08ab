#pragma once

// Restart requests for the rendezvous connection. The mediator that acts on them
// runs in the product's main program; this process only raises them.

#include <atomic>

namespace libzandorix::rendezvous_mediator {

// Raised together; only the mediator clears them.
struct RendezvousRestartFlags {
  std::atomic<bool> should_exit{false};
  std::atomic<bool> manually_restarted{false};
};
RendezvousRestartFlags& RENDEZVOUS_RESTART_FLAGS();

// Raises both flags and logs "server restart".
void restart();

namespace test_hooks {
// Lowers both flags. Tests only.
void reset_restart_flags();
}  // namespace test_hooks

}  // namespace libzandorix::rendezvous_mediator
