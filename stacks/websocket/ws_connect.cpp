// One try of the WebSocket client (qem_common/websocket/ws_stream.hpp): resolve,
// connect, the TLS handshake over the configuration the program chose, and the
// upgrade. The stream's queue, seal state and fall-backs stay in the program.

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "tls/tls_context.hpp"
#include "tls/tls_parts.hpp"

namespace qem_common::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace http = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

namespace {

// Largest message accepted from the server, in bytes.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// A WebSocket connection over either transport. Next is the layer right below the WebSocket
// framing: a TCP socket, or a TLS stream wrapping one. Code that needs the socket itself goes
// through get_lowest_layer, which reaches it in both cases.
template <class Next>
class ConnOver final : public Conn {
 public:
  template <class... Args>
  explicit ConnOver(tls::detail::SslContextPtr ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {
    // A message above the limit makes the read fail instead of growing buffer_ further.
    ws_.read_message_max(kMaxMessageBytes);
    // Each write then leaves as one frame rather than being split into several.
    ws_.auto_fragment(false);
  }

  ws::stream<Next>& ws() { return ws_; }

  awaitable<ReadResult> read(std::string& payload) override {
    ReadResult r;
    // async_read appends to the buffer, so without this the previous message would be delivered
    // again in front of the new one.
    buffer_.clear();
    co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, r.ec));
    r.text = ws_.got_text();
    // Tells a finished close handshake from other failures. r.ec is set in both cases, and payload
    // is left as it was.
    r.closed = r.ec == ws::error::closed;
    if (!r.ec) payload = beast::buffers_to_string(buffer_.data());
    co_return r;
  }

  // The span is not copied, so the caller's bytes must stay alive until the awaited write
  // completes.
  awaitable<error_code> write(std::span<const std::uint8_t> bytes) override {
    error_code ec;
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  asio::ip::tcp::endpoint remote(error_code& ec) const override {
    return beast::get_lowest_layer(ws_).remote_endpoint(ec);
  }

  bool input_pending() override {
    error_code ec;
    if constexpr (!std::is_same_v<Next, asio::ip::tcp::socket>) {
      // OpenSSL may hold decrypted bytes of a record that was only partly read. The socket can
      // then report nothing available although a read would make progress, so this is asked first.
      if (SSL_pending(ws_.next_layer().native_handle()) > 0) return true;
    }
    return beast::get_lowest_layer(ws_).available(ec) > 0 && !ec;
  }

  // Closes the TCP socket directly, with no WebSocket close frame or TLS shutdown. Operations
  // still waiting on it complete with an error.
  void close() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  tls::detail::SslContextPtr ctx_;  // outlives the TLS stream that uses it
  ws::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

using PlainConn = ConnOver<asio::ip::tcp::socket>;
using TlsConn = ConnOver<asio::ssl::stream<asio::ip::tcp::socket>>;

// Only the headers of the standard opening request go out: Host, Connection,
// Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key, in this order.
void set_request_headers(ws::request_type& req, const std::string& host) {
  // Copied before the erase below destroys the field. The same key must go back, because the
  // server's accept value is checked against the one generated for this handshake.
  const std::string key(req[http::field::sec_websocket_key]);
  // Removing the fields first lets the set calls below append them in the wanted order. User-Agent
  // is dropped and not set again.
  for (auto f : {http::field::host, http::field::upgrade, http::field::connection,
                 http::field::sec_websocket_key, http::field::sec_websocket_version,
                 http::field::user_agent})
    req.erase(f);
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
}

template <class ConnT>
awaitable<TryOutcome> upgrade(std::unique_ptr<ConnT> conn, const Target& t) {
  const std::string host = t.host_header;
  // Must be installed before async_handshake, which runs it while building the request. The lambda
  // holds its own copy of the host because the stream keeps the decorator after this coroutine has
  // ended.
  conn->ws().set_option(ws::stream_base::decorator(
      [host](ws::request_type& req) { set_request_headers(req, host); }));
  ws::response_type res;
  error_code ec;
  co_await conn->ws().async_handshake(res, t.host_header, t.path,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A 403 reply gives "HTTP error: 403 Forbidden" with 403 as the status. A 101 reply that fails
    // the handshake checks goes on to the plain error text, without a status.
    if (res.result_int() != 0 && res.result_int() != 101) {
      co_return std::unexpected(
          TryError{fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())),
                   res.result_int()});
    }
    co_return std::unexpected(TryError{ec.message(), std::nullopt});
  }
  co_return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

// Takes its arguments by value so that the coroutine frame owns them across suspensions. A failing
// step ends the try with a TryError, which carries a status only when it comes from the HTTP reply
// to the upgrade.
awaitable<TryOutcome> open_connection(Target t, std::optional<tls::ClientConfig> config,
                                      bool verify) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(t.host, t.port,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(TryError{ec.message(), std::nullopt});
  if (results.empty())
    co_return std::unexpected(TryError{"could not resolve to any address", std::nullopt});
  asio::ip::tcp::socket socket(ex);
  // Tries the resolved addresses in turn until one accepts; ec is set only if none does.
  co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(TryError{ec.message(), std::nullopt});

  if (!t.secure || !config) {
    co_return co_await upgrade(std::make_unique<PlainConn>(nullptr, std::move(socket)), t);
  }
  const tls::detail::SslContextPtr ctx = tls::detail::context_of(*config);
  auto conn = std::make_unique<TlsConn>(ctx, std::move(socket), ctx->ctx);
  // Refers into the heap object that conn owns, so it stays valid while the handshake is
  // suspended.
  auto& ssl = conn->ws().next_layer();
  // Has to come before the handshake, whose first message is built from the state of this SSL
  // handle.
  if (auto ok = tls::detail::prepare_client(ssl.native_handle(), t.host, verify); !ok)
    co_return std::unexpected(TryError{ok.error().message, std::nullopt});
  co_await ssl.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(TryError{tls::detail::tls_error_text(ec), std::nullopt});
  // The upgrade request is sent only now, inside the established TLS session.
  co_return co_await upgrade(std::move(conn), t);
}

}  // namespace qem_common::websocket::detail
