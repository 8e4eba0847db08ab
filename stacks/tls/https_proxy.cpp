// The HTTPS proxy connector's TLS: the handshake with the proxy over either
// stack, then the CONNECT exchange (the program's) inside the TLS session. The
// fall-backs between the stacks stay in the program (proxy/proxy_connect.cpp).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qem_common/proxy/proxy_connect.hpp"
#include "qem_common/verifier/verifier.hpp"
#include "tls/tls_context.hpp"
#include "tls/tls_parts.hpp"

namespace qem_common::proxy::detail {

namespace asio = boost::asio;
using asio::awaitable;
using TcpSocket = asio::ip::tcp::socket;
using boost::system::error_code;

namespace {

// A name the TLS stack can take as server name: a DNS host name or an address.
bool is_valid_server_name(std::string_view name) {
  // An address in text form is accepted as it is; the label rules below apply only to what does
  // not parse as one.
  error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  if (!ec) return true;
  if (name.empty() || name.size() > 253) return false;
  // One trailing dot, the mark of a fully qualified name, is dropped. This comes after the length
  // check, so the dot still counts towards the 253 characters.
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  // The test is <= so that an empty label after the last dot is still examined: "a.." is cut to
  // "a.", the first round sets start to 2, which equals the size, and the second round finds the
  // empty label and refuses the name. With < it would pass.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

// The socket is taken by value, so a failed attempt destroys it and another attempt needs a new
// connection. The proxy and target are references used after suspensions, so they must outlive the
// awaitable.
awaitable<ProxyResult<tcp::DuplexStreamPtr>> builtin_tls_attempt(TcpSocket sock, const Proxy& proxy,
                                                                 const TargetAddr& target,
                                                                 bool accept_invalid) {
  auto host = proxy.scheme.host();
  if (!host) co_return std::unexpected(host.error());
  // A bad name is reported here as an address resolution error, before a context is built; the
  // later failures of this function's TLS setup come back as io errors.
  if (!is_valid_server_name(*host))
    co_return std::unexpected(ProxyError::address_resolution("invalid dns name"));
  auto config = tls::detail::builtin_client_config(accept_invalid);
  if (!config) co_return std::unexpected(ProxyError::io(config.error()));
  auto ctx = tls::detail::context_of(*config);
  auto stream = std::make_unique<tls::detail::SslStream>(std::move(sock), ctx->ctx);
  // This must precede the handshake, because the server name travels in the first message and the
  // expected name is checked against the certificate during the exchange.
  if (auto ok = tls::detail::prepare_client(stream->native_handle(), *host, !accept_invalid); !ok)
    co_return std::unexpected(ProxyError::io(ok.error()));
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(
        ProxyError::io(Error(ErrorKind::Other, tls::detail::tls_error_text(ec))));
  co_return co_await http_connect_handshake(tls::detail::make_tls_duplex(std::move(stream), ctx),
                                            proxy.scheme, target);
}

// Differs from the built-in attempt in its context, in leaving out the host name check and in
// reporting TLS failures as native_tls: code 0 for setup, the error's own value for the handshake.
awaitable<ProxyResult<tcp::DuplexStreamPtr>> platform_tls_attempt(TcpSocket sock,
                                                                  const Proxy& proxy,
                                                                  const TargetAddr& target,
                                                                  bool accept_invalid) {
  auto ctx = tls::detail::platform_context(accept_invalid);
  if (!ctx) co_return std::unexpected(ProxyError::native_tls(0, ctx.error().message));
  auto host = proxy.scheme.host();
  if (!host) co_return std::unexpected(host.error());
  auto stream = std::make_unique<tls::detail::SslStream>(std::move(sock), (*ctx)->ctx);
  if (auto ok = tls::detail::prepare_client(stream->native_handle(), *host, !accept_invalid); !ok)
    co_return std::unexpected(ProxyError::native_tls(0, ok.error().message));
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(ProxyError::native_tls(ec.value(), tls::detail::tls_error_text(ec)));
  co_return co_await http_connect_handshake(tls::detail::make_tls_duplex(std::move(stream), *ctx),
                                            proxy.scheme, target);
}

}  // namespace qem_common::proxy::detail
