#include "qem_common/tls/client_config.hpp"

#include "tls/tls_context.hpp"

namespace qem_common::tls {

ssl_ctx_st* ClientConfig::native_handle() const { return impl_->ctx.native_handle(); }
bool ClientConfig::accepts_invalid_certs() const { return impl_->accept_invalid; }
std::size_t ClientConfig::root_count() const { return impl_->roots; }

}  // namespace qem_common::tls
