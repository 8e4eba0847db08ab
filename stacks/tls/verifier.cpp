/*
 * Builds the built-in stack's client configuration: TLS 1.2 or later, trusting the compiled-in
 * authorities together with the system's. When invalid certificates are accepted it returns before
 * any root is loaded; otherwise it fills a new store, hands it to the context and counts the
 * certificates added.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "qem_common/log.hpp"
#include "tls/tls_context.hpp"

namespace qem_common::tls::detail {
namespace {

// The log target of verifier::client_config, whose work this is.
constexpr std::string_view kLogTarget = "qem_common::verifier";

// Takes the oldest queued error, usually the root cause, and drops the rest so that they are not
// blamed on a later call.
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::size_t builtin_root_total() { return builtin_root_certs().size(); }

Result<ClientConfig> builtin_client_config(bool accept_invalid_certs) {
  auto made = new_client_context();
  if (!made) return std::unexpected(made.error());
  SslContextPtr impl = std::move(*made);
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
  for (const auto& cert : builtin_root_certs())
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++count;
  std::vector<std::string> errors;
  auto system = load_system_roots(errors);
  // Loading errors are only logged, because the compiled-in roots may be enough on their own.
  if (!errors.empty())
    ZLOG_WARN(kLogTarget, "native root CA certificate loading errors: {}", errors);
  for (const auto& cert : system) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++count;
  }
  ERR_clear_error();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store from here
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  impl->roots = count;
  // A verifying context with no roots would refuse every server, so this fails early with a clear
  // reason.
  if (count == 0) return make_error(ErrorKind::Other, "no root certificate could be loaded");
  return ClientConfig(std::move(impl));
}

}  // namespace qem_common::tls::detail
