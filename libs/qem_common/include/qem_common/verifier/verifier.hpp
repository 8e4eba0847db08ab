#pragma once

// The client configuration of the built-in TLS stack: its default protocol
// versions and ciphers, no client certificate, and either the standard verifier
// (chain to a root of the built-in store plus the system's roots, validity, host
// name) or, when asked, a verifier that accepts every server certificate.

#include <cstddef>

#include "qem_common/error.hpp"
#include "qem_common/tls/client_config.hpp"

namespace qem_common::verifier {

using tls::ClientConfig;

Result<ClientConfig> client_config(bool accept_invalid_certs);

// Number of root authorities compiled into the binary.
std::size_t builtin_root_count();

}  // namespace qem_common::verifier
