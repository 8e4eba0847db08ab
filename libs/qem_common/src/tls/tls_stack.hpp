#pragma once

// What the program reaches of TLS in the network stacks module
// (qem_common/stacks.hpp): the client configurations of the two TLS stacks, one
// try of the WebSocket client and the two TLS attempts of the HTTPS proxy
// connector. Everything around them (the TLS cache, the fall-backs between stacks,
// the WebSocket stream's queue and seal state, the proxy exchanges) stays in the
// program; the module calls back into it for those.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qem_common/error.hpp"
#include "qem_common/stacks.hpp"
#include "qem_common/tcp/duplex_stream.hpp"
#include "qem_common/tls/client_config.hpp"

struct ssl_ctx_st;

// Named, not included: the proxy connector includes this table, and the proxy's
// headers include the TLS cache.
namespace qem_common::proxy {
class ProxyError;
struct Proxy;
struct TargetAddr;
}  // namespace qem_common::proxy

namespace qem_common::tls {

// A client configuration as the program sees it; the module's one holds the
// OpenSSL context (tls/tls_context.hpp).
struct ClientConfig::Impl {
  virtual ~Impl() = default;
  virtual ssl_ctx_st* native_handle() const = 0;
  virtual bool accepts_invalid_certs() const = 0;
  virtual std::size_t root_count() const = 0;
};

}  // namespace qem_common::tls

namespace qem_common::websocket::detail {

// Where one try of the WebSocket client goes.
struct Target {
  std::string host;  // for resolving and the server name (no brackets)
  std::string host_header;
  std::string port;
  std::string path;  // request target
  bool secure = false;
};

struct TryError {
  std::string text;
  std::optional<unsigned> http_status;  // the server answered the upgrade with this
};

// One whole message read from the connection; `closed` when the server closed
// the WebSocket (then `ec` is set as well).
struct ReadResult {
  boost::system::error_code ec;
  bool closed = false;
  bool text = false;
};

// An open WebSocket connection, over plain TCP or TLS.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::awaitable<ReadResult> read(std::string& payload) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write(
      std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::ip::tcp::endpoint remote(boost::system::error_code& ec) const = 0;
  // True when bytes have reached the connection that the reader has not taken yet.
  virtual bool input_pending() = 0;
  virtual void close() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

using TryOutcome = std::expected<std::unique_ptr<Conn>, TryError>;

}  // namespace qem_common::websocket::detail

namespace qem_common::tls::detail {

using ProxyAttempt =
    boost::asio::awaitable<std::expected<tcp::DuplexStreamPtr, proxy::ProxyError>> (*)(
        boost::asio::ip::tcp::socket socket, const proxy::Proxy& proxy,
        const proxy::TargetAddr& target, bool accept_invalid);

struct TlsStack {
  // verifier::client_config, verifier::builtin_root_count and
  // tls::platform_client_config.
  Result<ClientConfig> (*builtin_client_config)(bool accept_invalid_certs);
  std::size_t (*builtin_root_count)();
  Result<ClientConfig> (*platform_client_config)(bool accept_invalid_certs);
  // The built-in stack's fall-back when its configuration cannot be built.
  ClientConfig (*default_builtin_config)();

  // Resolves, connects, runs the TLS handshake when the target is secure and a
  // configuration is given (checking the server's name when `verify`), and
  // upgrades to a WebSocket.
  boost::asio::awaitable<websocket::detail::TryOutcome> (*websocket_try)(
      websocket::detail::Target target, std::optional<ClientConfig> config, bool verify);

  // The HTTPS proxy's TLS handshake over `socket` (server name: the proxy's host)
  // and the CONNECT exchange inside it, over the built-in or the platform stack.
  ProxyAttempt proxy_builtin_attempt;
  ProxyAttempt proxy_platform_attempt;
};

inline constexpr const char* kTlsStackSymbol = "zandorix_tls_stack";

// The module's table, the module opened first.
inline Result<const TlsStack*> tls_stack() { return stacks::table<TlsStack>(kTlsStackSymbol); }

}  // namespace qem_common::tls::detail
