/*
 * Opens the client end of the IPC sockets and asks the server for proxy and option settings. A
 * postfix is turned into a path, connect_socket connects to it within one overall deadline, and
 * the open socket is handed to a Connection. The two query functions send a request over such a
 * connection, copy a usable answer into the Config2 store and return it; when any step fails they
 * answer from that store instead.
 */
#include "libzandorix/ipc/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>

#include "libzandorix/ipc/fs.hpp"
#include "macsys/os_error.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/paths.hpp"

namespace libzandorix::ipc {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;

namespace {

// Stand-in for "no deadline" when now + ms overflows.
constexpr auto kFarFuture = std::chrono::hours(24 * 365 * 30);
// Pause before retrying a connect that a full listen queue refused.
constexpr auto kConnectRetry = std::chrono::milliseconds(5);

// Proxy settings between their IPC form and the store's.
std::optional<qem_common::config::Socks5Server> to_store(const std::optional<Socks5Server>& s) {
  if (!s) return std::nullopt;
  return qem_common::config::Socks5Server(s->proxy, s->username, s->password);
}

std::optional<Socks5Server> to_ipc(const std::optional<qem_common::config::Socks5Server>& s) {
  if (!s) return std::nullopt;
  Socks5Server out;
  out.proxy = s->proxy;
  out.username = s->username;
  out.password = s->password;
  return out;
}

}  // namespace

// Both tests come before the endpoint is built, because its constructor throws on a path that is
// too long, while callers expect a Result. A length equal to the limit is refused, which leaves
// room for the terminating NUL.
qem_common::Result<stream_protocol::endpoint> make_socket_address(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                  "socket path must not contain a NUL byte");
  }
  if (path.size() >= kSocketPathLimit) {
    return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                  "socket path must be shorter than 104 bytes");
  }
  return stream_protocol::endpoint(path);
}

// Adding a huge time-out to the clock would overflow, so it is first compared with the room left.
// 1000 gives now plus one second; the largest 64-bit value gives now plus kFarFuture. The
// comparison also ensures that the cast to a signed count loses nothing.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(headroom.count())) return now + kFarFuture;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

asio::awaitable<qem_common::Result<stream_protocol::socket>> connect_socket(std::string path,
                                                                            std::uint64_t ms) {
  using namespace asio::experimental::awaitable_operators;
  // Fixed before anything else, so all retries below share one deadline instead of each starting a
  // new one.
  const auto deadline = deadline_after(ms);
  auto address = make_socket_address(path);
  if (!address) co_return std::unexpected(address.error());

  auto executor = co_await asio::this_coro::executor;
  stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  socket.open(stream_protocol(), ec);
  // Without this ::connect could block the thread that runs the other coroutines; with it, a
  // connect that cannot finish at once reports an error code handled below.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(macsys::os_error(ec.value()));

  asio::steady_timer deadline_timer(executor, deadline);
  auto timed_out = [] {
    return qem_common::make_error(qem_common::ErrorKind::TimedOut, qem_common::kDeadlineElapsed);
  };
  // Leaves by break only when connected; every other way out returns an error, and the socket's
  // destructor then closes the descriptor.
  for (;;) {
    if (::connect(socket.native_handle(), address->data(),
                  static_cast<socklen_t>(address->size())) == 0) {
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // Linux refuses to queue beyond a full backlog instead of waiting; retry
      // until the server accepts or the deadline passes.
      if (std::chrono::steady_clock::now() >= deadline) co_return timed_out();
      // The pause never runs past the deadline: with 2 ms left it lasts 2 ms, not 5, and one more
      // connect follows before the time-out is reported.
      asio::steady_timer retry(
          executor, std::min(deadline, std::chrono::steady_clock::now() + kConnectRetry));
      co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (err != EINPROGRESS) co_return std::unexpected(macsys::os_error(err));
    // Whichever wait ends first cancels the other; index 1 means the timer won. The tuple form
    // returns wait errors as values instead of throwing them.
    auto outcome = co_await (socket.async_wait(stream_protocol::socket::wait_write,
                                               asio::as_tuple(asio::use_awaitable)) ||
                             deadline_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return timed_out();
    // Writable means the connect has finished, not that it worked. SO_ERROR holds its real
    // outcome, with 0 for success, and a failure to read it counts as a failed connect.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
      pending = errno;
    }
    if (pending != 0) co_return std::unexpected(macsys::os_error(pending));
    break;
  }
  co_return std::move(socket);
}

asio::awaitable<qem_common::Result<Connection>> connect(std::uint64_t ms, std::string postfix) {
  std::string path = qem_common::config::paths::ipc_path(postfix);
  co_return co_await connect_path(std::move(path), ms);
}

// On success the Connection takes over the descriptor; on failure the socket error is passed on
// unchanged.
asio::awaitable<qem_common::Result<Connection>> connect_path(std::string path, std::uint64_t ms) {
  auto socket = co_await connect_socket(std::move(path), ms);
  if (!socket) co_return std::unexpected(socket.error());
  co_return Connection(std::move(*socket));
}

// Connecting and waiting for the reply each get the full kIpcTimeoutMs, so together they can take
// twice that. The result does not tell the caller whether it came from the server or from the
// local store.
asio::awaitable<std::pair<std::optional<Socks5Server>, std::string>> get_socks_ws() {
  using qem_common::config::Config2;
  // Named arguments only inside co_await: g++ 12 may destroy a temporary of a
  // co_await expression twice.
  std::string main_ipc;
  const Data request = Data::SocksWs{};
  auto connection = co_await connect(kIpcTimeoutMs, std::move(main_ipc));
  if (connection && co_await connection->send(request)) {
    auto reply = co_await connection->next_timeout(kIpcTimeoutMs);
    // Three things must hold before the reply is used: it arrived, its frame decoded, and it is of
    // the kind asked for.
    if (reply && *reply && (*reply)->is<Data::SocksWs>()) {
      auto& content = (*reply)->get<Data::SocksWs>().value;
      if (content) {
        // The server's settings are ours from now on; the store decides what is
        // actually written.
        Config2::set_socks(to_store(content->first));
        Config2::set_option("allow-websocket", content->second);
        // Must come after the store updates, since the move empties the content they read.
        co_return std::move(*content);
      }
    }
  }
  co_return std::pair{to_ipc(Config2::get_socks()), Config2::get_option("allow-websocket")};
}

// Follows the same path as get_socks_ws: one request, one reply, and the local store when no
// usable answer comes.
asio::awaitable<StringMap> get_options_async() {
  using qem_common::config::Config2;
  std::string main_ipc;
  const Data request = Data::Options{};
  auto connection = co_await connect(kIpcTimeoutMs, std::move(main_ipc));
  if (connection && co_await connection->send(request)) {
    auto reply = co_await connection->next_timeout(kIpcTimeoutMs);
    if (reply && *reply && (*reply)->is<Data::Options>()) {
      auto& content = (*reply)->get<Data::Options>().value;
      if (content) {
        // Builds the store's map as a copy, so the reply's own map is still whole when it is moved
        // out to the caller.
        Config2::set_options(qem_common::config::OptionMap(content->begin(), content->end()));
        co_return std::move(*content);
      }
    }
  }
  // Reached after a failed connect or send, a time-out, a reply of another kind, or one without
  // content.
  auto local = Config2::get_options();
  co_return StringMap(local.begin(), local.end());
}

}  // namespace libzandorix::ipc
