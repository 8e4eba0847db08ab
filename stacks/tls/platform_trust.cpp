/*
 * Wraps the platform stack's context in a ClientConfig and passes on the error when none can be
 * made.
 */
#include "tls/tls_context.hpp"

namespace qem_common::tls::detail {

Result<ClientConfig> platform_client_config(bool accept_invalid_certs) {
  auto ctx = platform_context(accept_invalid_certs);
  if (!ctx) return std::unexpected(ctx.error());
  return ClientConfig(std::move(*ctx));
}

}  // namespace qem_common::tls::detail
