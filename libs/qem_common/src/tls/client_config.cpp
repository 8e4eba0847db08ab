/*
 * Forwards a configuration's queries to the implementation behind impl_, and has the platform
 * configuration built by the TLS module's function table; when the table cannot be had, its error
 * goes to the caller.
 */
#include "qem_common/tls/client_config.hpp"

#include "qem_common/tls/platform_trust.hpp"
#include "tls/tls_stack.hpp"

namespace qem_common::tls {

ssl_ctx_st* ClientConfig::native_handle() const { return impl_->native_handle(); }
bool ClientConfig::accepts_invalid_certs() const { return impl_->accepts_invalid_certs(); }
std::size_t ClientConfig::root_count() const { return impl_->root_count(); }

Result<ClientConfig> platform_client_config(bool accept_invalid_certs) {
  auto stack = detail::tls_stack();
  if (!stack) return std::unexpected(stack.error());
  return (*stack)->platform_client_config(accept_invalid_certs);
}

}  // namespace qem_common::tls
