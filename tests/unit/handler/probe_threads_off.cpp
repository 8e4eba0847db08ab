// The handler's tests change the direct-network state; the probe threads that this
// starts would reach for public STUN and rendezvous servers and outlive the test.
// Here they start and end at once (the probes have their own tests).

#include "libzandorix/common/nat_test.hpp"

namespace {
const bool kProbeThreadsOff =
    (libzandorix::common::test_hooks::set_probe_thread_bodies([] {}, [] {}), true);
}  // namespace
