#include "qem_common/verifier/verifier.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "qem_common/log.hpp"
#include "tls/tls_context.hpp"

namespace qem_common::verifier {

namespace detail {
extern const std::string_view kBuiltinRootPems[];
extern const std::size_t kBuiltinRootCount;
}  // namespace detail

namespace {

constexpr std::string_view kLogTarget = "qem_common::verifier";

}  // namespace
}  // namespace qem_common::verifier

namespace qem_common::tls::detail {
const std::vector<X509*>& builtin_root_certs() {
  static auto* roots = [] {
    auto* v = new std::vector<X509*>;
    for (std::size_t i = 0; i < verifier::detail::kBuiltinRootCount; ++i) {
      const auto pem = verifier::detail::kBuiltinRootPems[i];
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (!bio) continue;
      if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) v->push_back(cert);
      BIO_free(bio);
    }
    ERR_clear_error();
    return v;
  }();
  return *roots;
}
}  // namespace qem_common::tls::detail

namespace qem_common::verifier {
namespace {

std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

ssl_ctx_st* ClientConfig::native_handle() const { return impl_->ctx.native_handle(); }
bool ClientConfig::accepts_invalid_certs() const { return impl_->accept_invalid; }
std::size_t ClientConfig::root_count() const { return impl_->roots; }

std::size_t builtin_root_count() { return tls::detail::builtin_root_certs().size(); }

Result<ClientConfig> client_config(bool accept_invalid_certs) {
  std::shared_ptr<ClientConfig::Impl> impl;
  try {
    impl = std::make_shared<ClientConfig::Impl>();
  } catch (const std::exception& e) {
    return make_error(ErrorKind::Other, e.what());
  }
  SSL_CTX* ctx = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  impl->accept_invalid = accept_invalid_certs;
  if (accept_invalid_certs) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ClientConfig(std::move(impl));
  }

  X509_STORE* store = X509_STORE_new();
  if (!store) return make_error(ErrorKind::Other, openssl_error_text());
  std::size_t count = 0;
  for (X509* cert : tls::detail::builtin_root_certs())
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
  std::vector<std::string> errors;
  auto system = tls::detail::load_system_roots(errors);
  if (!errors.empty())
    ZLOG_WARN(kLogTarget, "native root CA certificate loading errors: {}", errors);
  for (X509* cert : system) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store from here
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  impl->roots = count;
  if (count == 0) return make_error(ErrorKind::Other, "no root certificate could be loaded");
  return ClientConfig(std::move(impl));
}

}  // namespace qem_common::verifier
