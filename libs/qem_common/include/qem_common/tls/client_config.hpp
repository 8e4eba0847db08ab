#pragma once

// A TLS client configuration: one OpenSSL client context, shared by every copy,
// with the verification choice it was made with. The TLS stacks make it; the
// verifier fills the built-in stack's roots into it.

#include <cstddef>
#include <memory>

struct ssl_ctx_st;

namespace qem_common::tls {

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

}  // namespace qem_common::tls
