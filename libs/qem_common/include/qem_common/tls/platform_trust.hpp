#pragma once

// The client configuration of the platform TLS stack (the stand-in for the
// system's own stack: the system store's roots only), for clients outside the
// connectors, such as the HTTP clients.

#include "qem_common/error.hpp"
#include "qem_common/tls/client_config.hpp"

namespace qem_common::tls {

Result<ClientConfig> platform_client_config(bool accept_invalid_certs);

}  // namespace qem_common::tls
