#pragma once

// Entry points of the network probes that the IPC handler starts (the NAT-type
// test and the public-IPv6 probe: nat_test.hpp, public_ipv6.hpp).

#include <string_view>

namespace libzandorix::common {

// Recomputes the direct-network state and, when it differs from `was_direct`,
// starts the NAT-type test and the public-IPv6 probe; returns at once.
void test_nat_type_if_direct_changed(bool was_direct);

// The body of a rendezvous latency round's thread (rendezvous_latency.hpp).
void test_rendezvous_server_thread_body();

// True when the server's host is the maker's public service domain or one of its
// subdomains (api_server.cpp).
bool is_public(std::string_view server);

}  // namespace libzandorix::common
