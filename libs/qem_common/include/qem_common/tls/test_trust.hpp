#pragma once

// Test-only trust settings, so tests can run TLS peers signed by their own CA
// without touching the machine's trust store. Production code never calls these;
// they are reachable only from inside the process.

#include <optional>
#include <string>

namespace qem_common::tls::testing {

// One more trust anchor (PEM text) for both TLS stacks; "" removes it.
void set_extra_trust_anchor_pem(std::string pem);

// Reads "the system's roots" from this PEM file instead of the system's store
// (a path that does not exist stands for an unreadable store); nullopt restores
// the system's store.
void set_system_roots_file(std::optional<std::string> path);

}  // namespace qem_common::tls::testing
