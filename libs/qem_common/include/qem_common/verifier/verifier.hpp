#pragma once

// The client configuration of the built-in TLS stack: its default protocol
// versions and ciphers, no client certificate, and either the standard verifier
// (chain to a root of the built-in store plus the system's roots, validity, host
// name) or, when asked, a verifier that accepts every server certificate.

#include <cstddef>
#include <memory>

#include "qem_common/error.hpp"

struct ssl_ctx_st;

namespace qem_common::verifier {

class ClientConfig {
 public:
  struct Impl;
  explicit ClientConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The underlying context (an OpenSSL SSL_CTX), shared by every copy.
  ssl_ctx_st* native_handle() const;
  bool accepts_invalid_certs() const;
  // Certificates in the root store (0 when every certificate is accepted).
  std::size_t root_count() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

Result<ClientConfig> client_config(bool accept_invalid_certs);

// Number of root authorities compiled into the binary.
std::size_t builtin_root_count();

}  // namespace qem_common::verifier
