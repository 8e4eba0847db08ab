/*
 * Carries byte messages over a WebSocket connection. connect() tries TLS kinds and certificate
 * settings in turn until one works, then stores the connection in a Shared record. The first
 * receive starts read_loop(), which fills a short queue that receive() empties; two timers serve
 * as signals between them. Sends go straight to the connection, and an optional seal is applied to
 * outgoing messages and removed in receive(). Shared has no lock, so reader and receiver rely on
 * the connection's executor. Dropping the stream sets `closing` and closes the connection, which
 * ends the reader.
 */
#include "qem_common/websocket/ws_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "proxy/deadline.hpp"
#include "proxy/whatwg_url.hpp"
#include "qem_common/log.hpp"
#include "qem_common/proxy/proxy.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"
#include "qem_common/tls/tls_cache.hpp"
#include "tcp/receive_wait.hpp"
#include "tls/tls_stack.hpp"

namespace qem_common::websocket {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using bytes_codec::ByteBuffer;
using tls::TlsType;

namespace {

constexpr std::string_view kLogTarget = "qem_common::websocket";
// Messages read ahead of the receiver; the reader waits while this many are queued.
constexpr std::size_t kQueuedMessages = 4;

using detail::Conn;
using detail::Target;
using detail::TryError;

// ---- the reader --------------------------------------------------------------------

struct Item {
  // End and Failure are the last item of a connection: the reader stops after queuing either.
  enum Kind { Binary, Text, End, Failure } kind;
  std::string bytes;  // payload, or the failure's text
};

struct Shared {
  std::unique_ptr<Conn> conn;
  std::deque<Item> queue;
  bool reader_started = false;
  // Later receives then report an end at once instead of waiting for a reader that has stopped.
  bool ended = false;                               // an end or a failure was handed out
  bool closing = false;                             // the owner dropped the stream
  // Both timers act as condition variables: a wait is ended by cancel(). They are optional because
  // the executor they need is known only once the connection exists.
  std::optional<asio::steady_timer> message_ready;  // cancelled when an item is queued
  std::optional<asio::steady_timer> room_ready;     // cancelled when an item is taken
};

// The shared pointer is taken by value, so the coroutine's frame keeps the connection and the
// queue alive after the stream is dropped.
awaitable<void> read_loop(std::shared_ptr<Shared> s) {
  std::string payload;
  while (true) {
    // With 3 messages queued one more is read; with 4 the reader waits, and the backlog stays in
    // the connection instead of in memory here. A loop, because a wakeup alone does not prove that
    // there is room.
    while (s->queue.size() >= kQueuedMessages && !s->closing) {
      error_code ignored;
      s->room_ready->expires_at(asio::steady_timer::time_point::max());
      co_await s->room_ready->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (s->closing) co_return;
    const auto read = co_await s->conn->read(payload);
    const auto ec = read.ec;
    // Checked again after the read, because the owner may have dropped the stream meanwhile. The
    // error caused by that close is then neither logged nor queued.
    if (s->closing) co_return;
    if (!ec) {
      s->queue.push_back(Item{read.text ? Item::Text : Item::Binary, std::move(payload)});
      // The payload was moved from, which leaves its content unspecified; clearing it gives the
      // next read a known empty buffer.
      payload.clear();
    } else if (read.closed) {
      // An error code together with `closed` is the orderly end of the connection and becomes an
      // end item rather than a failure.
      s->queue.push_back(Item{Item::End, {}});
    } else {
      ZLOG_ERROR(kLogTarget, "{}", ec.message());
      s->queue.push_back(Item{Item::Failure, ec.message()});
    }
    // Without a receiver waiting this does nothing, and no signal is lost: receive() looks at the
    // queue before it waits.
    s->message_ready->cancel();
    if (ec) co_return;
  }
}

// Starts the reader once; it then reads ahead of the receives, at most
// kQueuedMessages messages.
void start_reader(const std::shared_ptr<Shared>& s) {
  if (s->reader_started) return;
  // Set before the spawn, so that each later receive finds a reader already running. Two readers
  // would split the messages between them.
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
      // The order matters: with `closing` set first, a read that ends because of the close returns
      // quietly. The cancel then wakes a reader that is waiting for room instead of reading.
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
  // Takes effect with the next send and the next item taken. Messages the reader has already
  // queued are affected too, since they are opened in receive() and not when they are read.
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
    // `sealed` is declared outside this block because `bytes` now points into it and has to stay
    // valid until the write has finished.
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
    auto deadline =
        qem_common::detail::with_deadline(impl_->send_timeout, std::move(write), std::move(close));
    auto r = co_await std::move(deadline);
    // Two layers of result: the outer error means time ran out, while the inner value is the
    // write's own error code.
    if (!r) co_return std::unexpected(qem_common::detail::deadline_error());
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

// An empty optional can mean the peer's end, the deadline or a cancelled caller; the result does
// not tell them apart.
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
  // Reading begins with the first receive, so a stream that is only sent on never fills its queue.
  start_reader(s);
  // True once this call has given up control at least once, which is required before an item may
  // be taken.
  bool suspended = false;
  tcp::detail::CatchUp catch_up;
  while (true) {
    if (caller_gone(co_await asio::this_coro::cancellation_state))
      co_return std::optional<ByteBuffer>();
    if (!s->queue.empty()) {
      // An item that is already there is not taken on the first pass. The post suspends once, and
      // the next pass checks for cancellation again before the pop. A call that has waited on the
      // timer already has `suspended` set and takes the item directly.
      if (!suspended) {
        co_await asio::post(s->conn->executor(), asio::use_awaitable);
        suspended = true;
        continue;
      }
      Item item = std::move(s->queue.front());
      s->queue.pop_front();
      // Wakes the reader if it stopped at a full queue.
      s->room_ready->cancel();
      switch (item.kind) {
        case Item::Binary: {
          ByteBuffer buffer(item.bytes);
          if (impl_->seal) {
            // The message has already left the queue, so one that fails to open is gone. `ended`
            // stays false and a later receive goes on with the next message.
            if (auto opened = impl_->seal->open(buffer); !opened)
              co_return std::unexpected(opened.error());
          }
          co_return std::optional<ByteBuffer>(std::move(buffer));
        }
        case Item::Text:
          // Sealed data travels as binary, so text after a seal is set is an error. Without a
          // seal, text is handed out as plain bytes like any other message.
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
    // Comes after the queue check, so a message that is already queued is handed out even when the
    // deadline has passed.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // The reader may be putting together a message whose bytes arrived in time:
      // let it catch up while input is waiting below it, then give up.
      if (!catch_up.another_round(s->conn->input_pending())) co_return std::optional<ByteBuffer>();
      // Posting puts this coroutine behind work already waiting on the executor, which gives the
      // reader a turn to finish its message.
      co_await asio::post(s->conn->executor(), asio::use_awaitable);
      suspended = true;
      continue;
    }
    error_code ignored;
    // The wait ends at the deadline or when the reader cancels it; either way the loop looks at
    // everything afresh. expires_at() also cancels waits already pending on this timer, so only
    // one receive may run at a time.
    s->message_ready->expires_at(deadline.value_or(asio::steady_timer::time_point::max()));
    co_await s->message_ready->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    suspended = true;
  }
}

// ---- connect -----------------------------------------------------------------------

awaitable<Result<WsStream>> WsStream::connect(std::string url, std::uint64_t ms_timeout) {
  // Log lines use this form, without the user information; the cache and the parser get the full
  // URL.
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
  // An IPv6 literal loses its brackets for connecting but keeps them in the header: "[::1]" with
  // port 8080 gives host "::1" and header "[::1]:8080".
  if (target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  target.host_header = *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  // Without a port in the URL, wss uses 443 and ws uses 80. The header above names a port only
  // when the URL carried one.
  target.port = std::to_string(parsed->port.value_or(target.secure ? 443 : 80));
  target.path = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target.path += "?" + *parsed->query;

  // Every try, plain ones too, is the network stacks module's.
  auto stack = tls::detail::tls_stack();
  if (!stack) co_return std::unexpected(stack.error());

  const auto remembered = tls::get_cached_tls_type(url);
  TlsType kind = remembered.value_or(TlsType::BuiltinTls);
  bool kind_cached = remembered.has_value();
  // Has three states: no value means nothing is remembered for this URL, which is what allows the
  // retries with invalid certificates accepted below.
  const tls::AcceptInvalid initial_accept = tls::get_cached_tls_accept_invalid_cert(url);
  tls::AcceptInvalid accept = initial_accept;

  // With nothing remembered the order is built-in TLS, built-in accepting invalid certificates,
  // platform TLS, platform accepting invalid certificates. Each retry either fills `accept` or
  // moves from built-in to platform, so there are at most four tries. With built-in TLS and an
  // accept setting both remembered, there is one.
  while (true) {
    // No value counts as false, so a first try without a remembered setting asks for certificates
    // to be checked.
    const bool accepting = accept == true;
    std::expected<std::unique_ptr<Conn>, TryError> outcome;
    if (parsed->scheme != "ws" && parsed->scheme != "wss") {
      outcome = std::unexpected(TryError{"URL error: URL scheme not supported", std::nullopt});
    } else {
      std::optional<tls::ClientConfig> config;
      if (target.secure && kind == TlsType::PlatformTls) {
        auto c = (*stack)->platform_client_config(accepting);
        if (!c) co_return std::unexpected(c.error());
        config = std::move(*c);
      } else if (target.secure && kind == TlsType::BuiltinTls) {
        auto c = (*stack)->builtin_client_config(accepting);
        if (c) {
          config = std::move(*c);
        } else {
          ZLOG_WARN(kLogTarget, "Failed to get client config: {}, fallback to default connector",
                    c.error().message);
          config = (*stack)->default_builtin_config();
        }
      }
      // Taken from the config itself rather than from `accepting`, because the fallback config
      // above is made without that setting. It is false when there is no config.
      const bool verify = config && !config->accepts_invalid_certs();
      // A named local: g++ 12 destroys a temporary argument of co_await twice.
      auto attempt = (*stack)->websocket_try(target, std::move(config), verify);
      auto r = co_await qem_common::detail::with_deadline(ms_timeout, std::move(attempt));
      // Running out of time ends the whole connect with no further try. Each try has the full
      // ms_timeout: with 5000 ms, one that fails after 4 seconds leaves 5 for the next.
      if (!r) co_return std::unexpected(qem_common::detail::deadline_error());
      outcome = std::move(*r);
    }

    if (outcome) {
      // Stores the combination that worked, which the lookups at the top read when this URL is
      // connected to again.
      tls::upsert_tls_cache(url, kind, accepting);
      WsStream stream;
      error_code ec;
      // Read while `outcome` still owns the connection; it is moved into the shared record further
      // down.
      stream.impl_->remote = (*outcome)->remote(ec);
      if (ec) co_return std::unexpected(tcp::io_error(ec));
      auto shared = std::make_shared<Shared>();
      const auto ex = (*outcome)->executor();
      // The timers run on the connection's own executor, the same one the reader is spawned on.
      shared->message_ready.emplace(ex);
      shared->room_ready.emplace(ex);
      shared->conn = std::move(*outcome);
      stream.impl_->shared = std::move(shared);
      // The connect timeout also limits each send until set_send_timeout() changes it.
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
      // Goes back to the remembered setting, so the platform TLS does not inherit the `true` of
      // the last built-in try. With nothing remembered it starts by checking certificates and may
      // then retry without; with false remembered it gets a single try.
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
    // A redirect status, 300 to 399, is not followed. It gets its own text because it usually
    // comes from a server that answers with plain HTTP.
    if (failure.http_status && *failure.http_status >= 300 && *failure.http_status <= 399)
      co_return make_error(ErrorKind::Other,
                           fmt::format("WebSocket connection failed ({}). The server may not "
                                       "support WebSocket.",
                                       failure.text));
    co_return make_error(ErrorKind::Other, "WebSocket error: " + failure.text);
  }
}

}  // namespace qem_common::websocket
