/*
 * Builds OpenSSL client contexts, fills their trust stores from PEM text and adapts a finished TLS
 * stream to the program's duplex stream. System roots go from a file through read_pem_file and
 * read_pem_text into a list, load_system_roots appends the extra anchor, and the contexts add the
 * list to their stores. A connection makes a stream on a context, calls prepare_client before the
 * handshake and make_tls_duplex after it. Parsing can leave entries in OpenSSL's per-thread error
 * queue, so the queue is emptied afterwards.
 */
#include "tls/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "tls/trust_settings.hpp"

namespace qem_common::tls {

namespace asio = boost::asio;

namespace {

detail::CertList read_pem_file(const std::string& path, std::vector<std::string>& errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors.push_back(fmt::format("could not open {}: {}", path, std::strerror(errno)));
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return detail::read_pem_text(ss.str());
}

class TlsDuplex final : public tcp::DuplexStream {
 public:
  TlsDuplex(std::unique_ptr<detail::SslStream> s, detail::SslContextPtr ctx)
      : stream_(std::move(s)), ctx_(std::move(ctx)) {}
  ~TlsDuplex() override { close(); }

  asio::any_io_executor get_executor() override { return stream_->get_executor(); }

  asio::awaitable<tcp::IoResult> read_some(asio::mutable_buffer buffer) override {
    tcp::IoResult r;
    r.bytes =
        co_await stream_->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, r.ec));
    // A peer that closes without close-notify ends the stream like a clean close.
    if (r.ec == asio::ssl::error::stream_truncated) r.ec = asio::error::eof;
    co_return r;
  }

  // try_read_some stays the default: a TLS read cannot be tried and put back, so a
  // receive lets its read in progress catch up instead.
  bool input_pending() override {
    boost::system::error_code ec;
    // Decrypted bytes held by OpenSSL have already left the socket, so the socket count alone
    // would miss them. Bytes counted on the socket may be only part of a record, so true does not
    // promise that a read finishes at once.
    if (SSL_pending(stream_->native_handle()) > 0) return true;
    return stream_->lowest_layer().available(ec) > 0 && !ec;
  }

  asio::awaitable<tcp::IoResult> write_some(asio::const_buffer buffer) override {
    tcp::IoResult r;
    r.bytes =
        co_await stream_->async_write_some(buffer, asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }

  asio::awaitable<boost::system::error_code> shutdown() override {
    boost::system::error_code ec;
    // Close-notify goes first, since nothing can be sent once the TCP side is shut. The TCP half
    // is shut even when close-notify failed, and only the TLS error is returned.
    co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    boost::system::error_code ignored;
    stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return ec;
  }

  asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const override {
    return stream_->lowest_layer().local_endpoint(ec);
  }

  void close() override {
    boost::system::error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<detail::SslStream> stream_;
  detail::SslContextPtr ctx_;
};

}  // namespace

namespace detail {

void X509Free::operator()(X509* cert) const noexcept { X509_free(cert); }

CertList read_pem_text(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  CertList out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const auto end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    const auto block = pem.substr(pos, end + kEnd.size() - pos);
    // The position moves past the block before it is parsed, so a block that fails cannot be found
    // again and the loop always advances.
    pos = end + kEnd.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) continue;
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert);
    BIO_free(bio);
  }
  // A leftover entry in the error queue could make a later, unrelated TLS call on this thread look
  // failed.
  ERR_clear_error();
  return out;
}

CertList load_system_roots(std::vector<std::string>& errors) {
  // A configured file wins, then the environment variable OpenSSL names for this purpose, then the
  // library's default path.
  std::optional<std::string> file = system_roots_file();
  if (!file) {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    file = env ? env : X509_get_default_cert_file();
  }
  auto out = read_pem_file(*file, errors);
  for (X509Ptr& c : read_pem_text(extra_trust_anchor_pem())) out.push_back(std::move(c));
  return out;
}

Result<SslContextPtr> new_client_context() {
  try {
    return std::make_shared<SslClientContext>();
  } catch (const std::exception& e) {
    return make_error(ErrorKind::Other, e.what());
  }
}

Result<SslContextPtr> platform_context(bool accept_invalid) {
  auto made = new_client_context();
  if (!made) return std::unexpected(made.error());
  SslContextPtr impl = std::move(*made);
  SSL_CTX* ctx = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  impl->accept_invalid = accept_invalid;
  if (accept_invalid) {
    // With verification off no roots are loaded, so the root count stays 0.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return impl;
  }
  std::vector<std::string> errors;  // the platform stack reports nothing of these
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& cert : load_system_roots(errors)) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++impl->roots;
  }
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return impl;
}

// Unlike new_client_context, this does not catch the exception thrown when the library cannot make
// a context.
SslContextPtr default_builtin_context() {
  auto impl = std::make_shared<SslClientContext>();
  SSL_CTX* ctx = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::vector<std::string> errors;
  for (const X509Ptr& cert : load_system_roots(errors)) X509_STORE_add_cert(store, cert.get());
  for (const X509Ptr& cert : builtin_root_certs()) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return impl;
}

Result<void> prepare_client(SSL* ssl, std::string_view host, bool verify) {
  const std::string name(host);
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  // An address gets no server name indication, which carries DNS names only, and is matched
  // against the certificate's IP entries rather than its names.
  const bool is_ip = !ec;
  if (!is_ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return make_error(ErrorKind::InvalidInput, "invalid server name for TLS");
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return make_error(ErrorKind::InvalidInput, "invalid server name for TLS");
  }
  return {};
}

tcp::DuplexStreamPtr make_tls_duplex(std::unique_ptr<SslStream> stream, SslContextPtr ctx) {
  return std::make_unique<TlsDuplex>(std::move(stream), std::move(ctx));
}

std::string tls_error_text(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace detail

}  // namespace qem_common::tls
