/*
 * Signals a restart through two process-wide flags that are never destroyed, so a thread still
 * running at exit can read them.
 */
#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"

#include "qem_common/log.hpp"

namespace libzandorix::rendezvous_mediator {

namespace {
constexpr std::string_view kLogTarget = "libzandorix::rendezvous_mediator";
}  // namespace

RendezvousRestartFlags& RENDEZVOUS_RESTART_FLAGS() {
  static RendezvousRestartFlags& flags = *new RendezvousRestartFlags;
  return flags;
}

void restart() {
  auto& flags = RENDEZVOUS_RESTART_FLAGS();
  // The flags are set one after the other, so should_exit can be seen raised before
  // manually_restarted.
  flags.should_exit.exchange(true);
  flags.manually_restarted.exchange(true);
  ZLOG_INFO(kLogTarget, "server restart");
}

namespace test_hooks {
void reset_restart_flags() {
  auto& flags = RENDEZVOUS_RESTART_FLAGS();
  flags.should_exit.store(false);
  flags.manually_restarted.store(false);
}
}  // namespace test_hooks

}  // namespace libzandorix::rendezvous_mediator
