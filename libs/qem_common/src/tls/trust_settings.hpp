#pragma once

// The trust settings the tests may change (qem_common/tls/test_trust.hpp), kept
// in the program so that both TLS stacks in the network stacks module read the
// settings a test made, whenever the module was opened.

#include <optional>
#include <string>

namespace qem_common::tls::detail {

// The extra trust anchor (PEM text), "" when there is none.
std::string extra_trust_anchor_pem();

// The PEM file read as the system's roots instead of the system's store; nullopt
// for the system's store.
std::optional<std::string> system_roots_file();

}  // namespace qem_common::tls::detail
