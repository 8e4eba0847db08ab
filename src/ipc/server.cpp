#include "libzandorix/ipc/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "libzandorix/ipc/auth.hpp"
#include "libzandorix/ipc/fs.hpp"
#include "libzandorix/ipc/listener.hpp"
#include "libzandorix/ipc/service.hpp"
#include "macsys/peer_credentials.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"
#include "qem_common/throttled_counter.hpp"

namespace libzandorix::ipc {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";

// Asio's error codes in the structured form of the accept-failure line.
std::string error_debug(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ipc_fs::os_error_debug(ec.value());
  return fmt::format("Custom {{ kind: Other, error: \"{}\" }}", ec.message());
}

// A pending connection that cannot be taken (no descriptor left) keeps the
// listener readable: retrying at once would spin.
bool needs_pause(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

qem_common::ThrottledCounter& accept_error_throttle() {
  static auto* counter =
      new qem_common::ThrottledCounter(std::chrono::seconds(kAcceptErrorLogIntervalSeconds));
  return *counter;
}

}  // namespace

asio::awaitable<qem_common::Error> run_server(std::string postfix) {
  // A named argument: g++ 12 mishandles a prvalue of a class with an SSO string
  // passed by value to a coroutine.
  ServerOptions options;
  co_return co_await run_server(std::move(postfix), std::move(options));
}

asio::awaitable<qem_common::Error> run_server(std::string postfix, ServerOptions options) {
  if (options.socket_path.empty()) {
    std::string path = qem_common::config::paths::ipc_path(postfix);
    options.socket_path.swap(path);
  }
  if (!options.authorize) options.authorize = ipc_auth::authorize_connection;
  if (!options.authorize_sender) options.authorize_sender = ipc_auth::authorize_sender;
  if (!options.serve) options.serve = serve_connection;

  auto listener = co_await open_listener_at(postfix, options.socket_path);
  if (!listener) co_return listener.error();

  auto executor = co_await asio::this_coro::executor;
  const bool authorised_channel = ipc_fs::is_service_scoped(postfix);
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const auto [log_now, count] = accept_error_throttle().tick();
      if (log_now) {
        ZLOG_ERROR(kLogTarget, "Couldn't get client: {}{}", error_debug(ec),
                   count >= 2 ? fmt::format(" (x{})", count) : std::string());
      }
      if (needs_pause(ec)) {
        asio::steady_timer pause(executor, kAcceptErrorPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    // Peer facts are read now, while the peer is certainly still connected; a
    // rejected peer sees its connection closed without a word.
    if (authorised_channel && !options.authorize(socket.native_handle(), postfix)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    Connection connection(std::move(socket));
    if (authorised_channel) {
      // The process that connected may exec another program or hand the socket
      // on: from here on the writer of every read is judged, and no frame may
      // make the service buffer more than a sync can need.
      connection.set_max_frame_bytes(kServiceFrameMaxBytes);
      auto guarded = connection.guard_senders(
          [check = options.authorize_sender, postfix](const macsys::SenderCredentials& sender) {
            return check(sender, postfix);
          });
      if (!guarded) continue;  // the connection closes as it goes out of scope
    }
    asio::co_spawn(
        executor, options.serve(std::move(connection), postfix),
        [postfix](std::exception_ptr escaped) {
          if (!escaped) return;
          try {
            std::rethrow_exception(escaped);
          } catch (const std::exception& e) {
            ZLOG_ERROR(kLogTarget, "ipc '{}' connection task failed: {}", postfix, e.what());
          }
        });
  }
}

qem_common::Result<void> start(std::string_view postfix) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }

  std::optional<qem_common::Error> result;
  asio::co_spawn(*runtime, run_server(std::string(postfix)),
                 [&](std::exception_ptr escaped, qem_common::Error error) {
                   if (escaped) {
                     try {
                       std::rethrow_exception(escaped);
                     } catch (const std::exception& e) {
                       error = qem_common::Error(e.what());
                     }
                   }
                   result = std::move(error);
                   runtime->stop();
                 });
  runtime->run();
  if (result) return std::unexpected(std::move(*result));
  return {};
}

}  // namespace libzandorix::ipc
