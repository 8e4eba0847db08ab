#pragma once

// Entry points of the network probes that the IPC handler starts (the NAT-type
// test and the public-IPv6 probe: nat_test.hpp, public_ipv6.hpp).

namespace libzandorix::common {

// Recomputes the direct-network state and, when it differs from `was_direct`,
// starts the NAT-type test and the public-IPv6 probe; returns at once.
void test_nat_type_if_direct_changed(bool was_direct);

}  // namespace libzandorix::common
