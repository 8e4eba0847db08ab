#pragma once

// TLS contexts of the two stacks and the TLS duplex stream: the network stacks
// module's own (stacks/tls/), for its connectors and HTTP clients. OpenSSL and
// asio::ssl stay out of every header the program includes.

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/error.hpp"
#include "qem_common/tcp/duplex_stream.hpp"
#include "qem_common/tls/client_config.hpp"
#include "tls/tls_stack.hpp"

namespace qem_common::tls::detail {

// The one kind of ClientConfig::Impl: every configuration is made here.
struct SslClientContext final : ClientConfig::Impl {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
  bool accept_invalid = false;
  std::size_t roots = 0;

  ssl_ctx_st* native_handle() const override {
    return const_cast<boost::asio::ssl::context&>(ctx).native_handle();
  }
  bool accepts_invalid_certs() const override { return accept_invalid; }
  std::size_t root_count() const override { return roots; }
};

using SslContextPtr = std::shared_ptr<SslClientContext>;

// The context behind a configuration.
inline SslContextPtr context_of(const ClientConfig& config) {
  return std::static_pointer_cast<SslClientContext>(config.impl());
}

// The module's halves of verifier::client_config, verifier::builtin_root_count and
// tls::platform_client_config (the program's names forward to these through the
// table; module code may call either).
Result<ClientConfig> builtin_client_config(bool accept_invalid_certs);
std::size_t builtin_root_total();
Result<ClientConfig> platform_client_config(bool accept_invalid_certs);

// A fresh client context with nothing set; the library's reason when it cannot
// make one.
Result<SslContextPtr> new_client_context();

// The platform stack: system roots only (plus the test anchor), lowest version
// TLS 1.0, verification unless `accept_invalid`.
Result<SslContextPtr> platform_context(bool accept_invalid);

// The built-in stack's fallback when its configuration cannot be built: system
// roots and the built-in authorities, always verifying.
SslContextPtr default_builtin_context();

// Certificates with their owner: each is freed with its list (a store that took
// one holds its own reference).
struct X509Free {
  void operator()(X509* cert) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CertList = std::vector<X509Ptr>;

// Every certificate of PEM text, block by block: a block that does not parse is
// skipped and the ones after it still count.
CertList read_pem_text(std::string_view pem);

// The compiled-in authorities (tls/root_store.cpp), parsed once and kept for the
// life of the process.
const CertList& builtin_root_certs();

// Sets server name indication (DNS names only) and, when the context verifies,
// the expected host name or IP address.
Result<void> prepare_client(SSL* ssl, std::string_view host, bool verify);

// PEM certificates of the system store as configured (test override included),
// with the loading errors; unparseable entries are skipped.
CertList load_system_roots(std::vector<std::string>& errors);

using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Boxes a TLS stream after its handshake; `ctx` lives as long as the stream.
tcp::DuplexStreamPtr make_tls_duplex(std::unique_ptr<SslStream> stream, SslContextPtr ctx);

// Text of a TLS failure: the library's reason, or the error code's message.
std::string tls_error_text(const boost::system::error_code& ec);

}  // namespace qem_common::tls::detail
