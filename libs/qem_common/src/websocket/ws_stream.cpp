#include "qem_common/websocket/ws_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <type_traits>

#include "proxy/deadline.hpp"
#include "proxy/whatwg_url.hpp"
#include "qem_common/log.hpp"
#include "qem_common/proxy/proxy.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"
#include "qem_common/tls/tls_cache.hpp"
#include "qem_common/verifier/verifier.hpp"
#include "tcp/receive_wait.hpp"
#include "tls/tls_context.hpp"

namespace qem_common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace http = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;
using bytes_codec::ByteBuffer;
using tls::TlsType;

namespace {

constexpr std::string_view kLogTarget = "qem_common::websocket";
// Messages read ahead of the receiver; the reader waits while this many are queued.
constexpr std::size_t kQueuedMessages = 4;
// Largest message accepted from the server, in bytes.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// ---- the connection, over plain TCP or TLS ---------------------------------------

class Conn {
 public:
  virtual ~Conn() = default;
  // One whole message; `text` tells a text message from a binary one.
  virtual awaitable<error_code> read(beast::flat_buffer& buffer, bool& text) = 0;
  virtual awaitable<error_code> write(std::span<const std::uint8_t> bytes) = 0;
  virtual asio::ip::tcp::endpoint remote(error_code& ec) const = 0;
  // True when bytes have reached the connection that the reader has not taken yet.
  virtual bool input_pending() = 0;
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

template <class Next>
class ConnOver final : public Conn {
 public:
  template <class... Args>
  explicit ConnOver(tls::detail::SslContextPtr ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);
  }

  ws::stream<Next>& ws() { return ws_; }

  awaitable<error_code> read(beast::flat_buffer& buffer, bool& text) override {
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    text = ws_.got_text();
    co_return ec;
  }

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
      if (SSL_pending(ws_.next_layer().native_handle()) > 0) return true;
    }
    return beast::get_lowest_layer(ws_).available(ec) > 0 && !ec;
  }

  void close() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  tls::detail::SslContextPtr ctx_;  // outlives the TLS stream that uses it
  ws::stream<Next> ws_;
};

using PlainConn = ConnOver<asio::ip::tcp::socket>;
using TlsConn = ConnOver<asio::ssl::stream<asio::ip::tcp::socket>>;

// ---- one try -----------------------------------------------------------------------

struct TryError {
  std::string text;
  std::optional<unsigned> http_status;  // the server answered the upgrade with this
};

struct Target {
  std::string host;  // for resolving and the server name (no brackets)
  std::string host_header;
  std::string port;
  std::string path;  // request target
  bool secure = false;
};

// Only the headers of the standard opening request go out: Host, Connection,
// Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key, in this order.
void set_request_headers(ws::request_type& req, const std::string& host) {
  const std::string key(req[http::field::sec_websocket_key]);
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
awaitable<std::expected<std::unique_ptr<Conn>, TryError>> upgrade(std::unique_ptr<ConnT> conn,
                                                                  const Target& t) {
  const std::string host = t.host_header;
  conn->ws().set_option(ws::stream_base::decorator(
      [host](ws::request_type& req) { set_request_headers(req, host); }));
  ws::response_type res;
  error_code ec;
  co_await conn->ws().async_handshake(res, t.host_header, t.path,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      co_return std::unexpected(
          TryError{fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())),
                   res.result_int()});
    }
    co_return std::unexpected(TryError{ec.message(), std::nullopt});
  }
  co_return std::unique_ptr<Conn>(std::move(conn));
}

awaitable<std::expected<std::unique_ptr<Conn>, TryError>> attempt(Target t,
                                                                  tls::detail::SslContextPtr ctx,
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
  co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(TryError{ec.message(), std::nullopt});

  if (!t.secure || !ctx) {
    co_return co_await upgrade(std::make_unique<PlainConn>(nullptr, std::move(socket)), t);
  }
  auto conn = std::make_unique<TlsConn>(ctx, std::move(socket), ctx->ctx);
  auto& ssl = conn->ws().next_layer();
  if (auto ok = tls::detail::prepare_client(ssl.native_handle(), t.host, verify); !ok)
    co_return std::unexpected(TryError{ok.error().message, std::nullopt});
  co_await ssl.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(TryError{tls::detail::tls_error_text(ec), std::nullopt});
  co_return co_await upgrade(std::move(conn), t);
}

// ---- the reader --------------------------------------------------------------------

struct Item {
  enum Kind { Binary, Text, End, Failure } kind;
  std::string bytes;  // payload, or the failure's text
};

struct Shared {
  std::unique_ptr<Conn> conn;
  std::deque<Item> queue;
  bool reader_started = false;
  bool ended = false;                               // an end or a failure was handed out
  bool closing = false;                             // the owner dropped the stream
  std::optional<asio::steady_timer> message_ready;  // cancelled when an item is queued
  std::optional<asio::steady_timer> room_ready;     // cancelled when an item is taken
};

awaitable<void> read_loop(std::shared_ptr<Shared> s) {
  beast::flat_buffer buffer;
  while (true) {
    while (s->queue.size() >= kQueuedMessages && !s->closing) {
      error_code ignored;
      s->room_ready->expires_at(asio::steady_timer::time_point::max());
      co_await s->room_ready->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (s->closing) co_return;
    buffer.clear();
    bool text = false;
    const auto ec = co_await s->conn->read(buffer, text);
    if (s->closing) co_return;
    if (!ec) {
      s->queue.push_back(
          Item{text ? Item::Text : Item::Binary, beast::buffers_to_string(buffer.data())});
    } else if (ec == ws::error::closed) {
      s->queue.push_back(Item{Item::End, {}});
    } else {
      ZLOG_ERROR(kLogTarget, "{}", ec.message());
      s->queue.push_back(Item{Item::Failure, ec.message()});
    }
    s->message_ready->cancel();
    if (ec) co_return;
  }
}

// Starts the reader once; it then reads ahead of the receives, at most
// kQueuedMessages messages.
void start_reader(const std::shared_ptr<Shared>& s) {
  if (s->reader_started) return;
  s->reader_started = true;
  asio::co_spawn(s->conn->executor(), read_loop(s), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ZLOG_ERROR(kLogTarget, "WebSocket reader ended: {}", x.what());
      }
    }
  });
}

}  // namespace

// ---- the stream --------------------------------------------------------------------

struct WsStream::Impl {
  std::shared_ptr<Shared> shared;
  std::optional<tcp::SealState> seal;
  asio::ip::tcp::endpoint remote;
  std::uint64_t send_timeout = 0;

  ~Impl() {
    if (shared && shared->conn) {
      shared->closing = true;
      shared->conn->close();
      if (shared->room_ready) shared->room_ready->cancel();
    }
  }
};

WsStream::WsStream() : impl_(std::make_unique<Impl>()) {}
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;
WsStream::~WsStream() = default;

void WsStream::set_seal_state(std::optional<tcp::SealState> state) {
  impl_->seal = std::move(state);
}
const std::optional<tcp::SealState>& WsStream::seal_state() const { return impl_->seal; }
void WsStream::set_send_timeout(std::uint64_t ms) { impl_->send_timeout = ms; }
std::uint64_t WsStream::send_timeout() const { return impl_->send_timeout; }
asio::ip::tcp::endpoint WsStream::remote_addr() const { return impl_->remote; }

awaitable<Result<void>> WsStream::send(std::span<const std::uint8_t> bytes) {
  auto s = impl_->shared;
  if (!s || !s->conn) co_return make_error(ErrorKind::Other, kNotConnected);
  std::vector<std::uint8_t> sealed;
  if (impl_->seal) {
    sealed = impl_->seal->seal(bytes);
    bytes = sealed;
  }
  error_code ec;
  if (impl_->send_timeout != 0) {
    // A send that ran out of time leaves a frame half written, so the connection
    // is closed with it; the close also ends a write that missed the cancel.
    // Named locals: g++ 12 destroys a temporary argument of co_await twice.
    auto write = s->conn->write(bytes);
    auto close = [s] { s->conn->close(); };
    auto deadline = detail::with_deadline(impl_->send_timeout, std::move(write), std::move(close));
    auto r = co_await std::move(deadline);
    if (!r) co_return std::unexpected(detail::deadline_error());
    ec = *r;
  } else {
    ec = co_await s->conn->write(bytes);
  }
  if (ec) co_return make_error(tcp::io_error(ec).kind, ec.message());
  co_return Result<void>{};
}

awaitable<Result<std::optional<ByteBuffer>>> WsStream::next() {
  co_return co_await receive(std::nullopt);
}

awaitable<Result<std::optional<ByteBuffer>>> WsStream::next_until(
    std::chrono::steady_clock::time_point deadline) {
  co_return co_await receive(deadline);
}

// An item leaves the queue only after a check that the caller still waits, with no
// suspension between that check and the return (tcp/receive_wait.hpp): a caller
// that has gone leaves the queue as it is, and the next receive takes the item.
awaitable<Result<std::optional<ByteBuffer>>> WsStream::receive(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using tcp::detail::caller_gone;
  auto s = impl_->shared;
  if (!s || !s->conn) co_return make_error(ErrorKind::Other, kNotConnected);
  start_reader(s);
  bool suspended = false;
  tcp::detail::CatchUp catch_up;
  while (true) {
    if (caller_gone(co_await asio::this_coro::cancellation_state))
      co_return std::optional<ByteBuffer>();
    if (!s->queue.empty()) {
      if (!suspended) {
        co_await asio::post(s->conn->executor(), asio::use_awaitable);
        suspended = true;
        continue;
      }
      Item item = std::move(s->queue.front());
      s->queue.pop_front();
      s->room_ready->cancel();
      switch (item.kind) {
        case Item::Binary: {
          ByteBuffer buffer(item.bytes);
          if (impl_->seal) {
            if (auto opened = impl_->seal->open(buffer); !opened)
              co_return std::unexpected(opened.error());
          }
          co_return std::optional<ByteBuffer>(std::move(buffer));
        }
        case Item::Text:
          if (impl_->seal) co_return make_error(ErrorKind::InvalidData, kTextAfterEncryption);
          co_return std::optional<ByteBuffer>(ByteBuffer(item.bytes));
        case Item::End:
          s->ended = true;
          co_return std::optional<ByteBuffer>();
        case Item::Failure:
          s->ended = true;
          co_return make_error(ErrorKind::Other, "WebSocket protocol error: " + item.bytes);
      }
    }
    if (s->ended) co_return std::optional<ByteBuffer>();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // The reader may be putting together a message whose bytes arrived in time:
      // let it catch up while input is waiting below it, then give up.
      if (!catch_up.another_round(s->conn->input_pending())) co_return std::optional<ByteBuffer>();
      co_await asio::post(s->conn->executor(), asio::use_awaitable);
      suspended = true;
      continue;
    }
    error_code ignored;
    s->message_ready->expires_at(deadline.value_or(asio::steady_timer::time_point::max()));
    co_await s->message_ready->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    suspended = true;
  }
}

// ---- connect -----------------------------------------------------------------------

awaitable<Result<WsStream>> WsStream::connect(std::string url, std::uint64_t ms_timeout) {
  const std::string shown = proxy::redact_userinfo(url);
  auto parsed = proxy::detail::parse_whatwg_url(url);
  if (!parsed)
    co_return make_error(ErrorKind::InvalidInput,
                         "URL error: " + std::string(proxy::url_parse_error_text(parsed.error())));
  if (!parsed->host || parsed->host->empty())
    co_return make_error(ErrorKind::InvalidInput, "URL error: No host name in the URL");

  Target target;
  target.secure = parsed->scheme == "wss";
  target.host = *parsed->host;
  if (target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  target.host_header = *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  target.port = std::to_string(parsed->port.value_or(target.secure ? 443 : 80));
  target.path = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target.path += "?" + *parsed->query;

  const auto remembered = tls::get_cached_tls_type(url);
  TlsType kind = remembered.value_or(TlsType::BuiltinTls);
  bool kind_cached = remembered.has_value();
  const tls::AcceptInvalid initial_accept = tls::get_cached_tls_accept_invalid_cert(url);
  tls::AcceptInvalid accept = initial_accept;

  while (true) {
    const bool accepting = accept == true;
    std::expected<std::unique_ptr<Conn>, TryError> outcome;
    if (parsed->scheme != "ws" && parsed->scheme != "wss") {
      outcome = std::unexpected(TryError{"URL error: URL scheme not supported", std::nullopt});
    } else {
      tls::detail::SslContextPtr ctx;
      if (target.secure && kind == TlsType::PlatformTls) {
        auto c = tls::detail::platform_context(accepting);
        if (!c) co_return std::unexpected(c.error());
        ctx = *c;
      } else if (target.secure && kind == TlsType::BuiltinTls) {
        auto c = verifier::client_config(accepting);
        if (c) {
          ctx = c->impl();
        } else {
          ZLOG_WARN(kLogTarget, "Failed to get client config: {}, fallback to default connector",
                    c.error().message);
          ctx = tls::detail::default_builtin_context();
        }
      }
      const bool verify = ctx && !ctx->accept_invalid;
      auto r = co_await detail::with_deadline(ms_timeout, attempt(target, ctx, verify));
      if (!r) co_return std::unexpected(detail::deadline_error());
      outcome = std::move(*r);
    }

    if (outcome) {
      tls::upsert_tls_cache(url, kind, accepting);
      WsStream stream;
      error_code ec;
      stream.impl_->remote = (*outcome)->remote(ec);
      if (ec) co_return std::unexpected(tcp::io_error(ec));
      auto shared = std::make_shared<Shared>();
      const auto ex = (*outcome)->executor();
      shared->message_ready.emplace(ex);
      shared->room_ready.emplace(ex);
      shared->conn = std::move(*outcome);
      stream.impl_->shared = std::move(shared);
      stream.impl_->send_timeout = ms_timeout;
      co_return stream;
    }

    const TryError failure = outcome.error();
    if (kind == TlsType::BuiltinTls && !accept.has_value()) {
      ZLOG_WARN(kLogTarget,
                "WebSocket over the built-in TLS failed, trying the built-in TLS with invalid "
                "certificates accepted: {}, {}",
                shown, failure.text);
      accept = true;
      continue;
    }
    if (kind == TlsType::BuiltinTls && !kind_cached) {
      ZLOG_WARN(kLogTarget,
                "WebSocket over the built-in TLS failed, trying the platform TLS: {}, {}", shown,
                failure.text);
      kind = TlsType::PlatformTls;
      accept = initial_accept;
      kind_cached = false;
      continue;
    }
    if (kind == TlsType::PlatformTls && !accept.has_value()) {
      ZLOG_WARN(kLogTarget,
                "WebSocket over the platform TLS failed, trying the platform TLS with invalid "
                "certificates accepted: {}, {}",
                shown, failure.text);
      accept = true;
      continue;
    }
    ZLOG_ERROR(kLogTarget, "WebSocket connection failed with tls_type {}: {}, {}",
               tls::tls_type_name(kind), shown, failure.text);
    if (failure.http_status && *failure.http_status >= 300 && *failure.http_status <= 399)
      co_return make_error(ErrorKind::Other,
                           fmt::format("WebSocket connection failed ({}). The server may not "
                                       "support WebSocket.",
                                       failure.text));
    co_return make_error(ErrorKind::Other, "WebSocket error: " + failure.text);
  }
}

}  // namespace qem_common::websocket
