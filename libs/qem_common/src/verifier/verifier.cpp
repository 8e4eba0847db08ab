#include "qem_common/verifier/verifier.hpp"

#include "tls/tls_stack.hpp"

namespace qem_common::verifier {

Result<ClientConfig> client_config(bool accept_invalid_certs) {
  auto stack = tls::detail::tls_stack();
  if (!stack) return std::unexpected(stack.error());
  return (*stack)->builtin_client_config(accept_invalid_certs);
}

std::size_t builtin_root_count() {
  // Without the module there is no built-in stack, and so no authority of it.
  auto stack = tls::detail::tls_stack();
  return stack ? (*stack)->builtin_root_count() : 0;
}

}  // namespace qem_common::verifier
