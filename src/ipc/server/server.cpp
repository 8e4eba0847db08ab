/*
 * Accepts connections on one IPC channel and serves each in its own coroutine. On a service-scoped
 * channel a peer must first pass a credential lookup, the connection limits, authorization and the
 * installation of a sender check, in that order; failing one closes the connection. Other channels
 * go straight to serving and are not counted. The counts live in an object shared by the accept
 * loop and the running tasks, without a lock, because all of them run on the one runtime thread.
 * The blocking entry point runs the loop on an io_context of its own.
 */
#include "libzandorix/ipc/server/server.hpp"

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
#include <map>
#include <memory>
#include <optional>
#include <sys/resource.h>

#include "libzandorix/ipc/auth.hpp"
#include "libzandorix/ipc/fs.hpp"
#include "libzandorix/ipc/listener.hpp"
#include "libzandorix/ipc/server/service.hpp"
#include "macsys/closer.hpp"
#include "macsys/code_integrity.hpp"
#include "macsys/os_error.hpp"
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
  if (ec.category() == boost::system::system_category()) return macsys::os_error_debug(ec.value());
  return fmt::format("Custom {{ kind: Other, error: \"{}\" }}", ec.message());
}

// A pending connection that cannot be taken (no descriptor left) keeps the
// listener readable: retrying at once would spin.
bool needs_pause(const boost::system::error_code& ec) {
  // The values below are errno numbers, which have that meaning only in the system category; the
  // same number in another category is a different error.
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

qem_common::ThrottledCounter& accept_error_throttle() {
  static auto* counter =
      new qem_common::ThrottledCounter(std::chrono::seconds(kAcceptErrorLogIntervalSeconds));
  return *counter;
}

// Open served connections, in all and per uid. Runtime thread only.
struct OpenConnections {
  std::size_t total = 0;
  std::map<std::uint32_t, std::size_t> per_uid;
};

// One served connection's place in OpenConnections, given back when its task ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<OpenConnections> open, std::uint32_t uid)
      : open_(std::move(open)), uid_(uid) {
    ++open_->total;
    ++open_->per_uid[uid_];
  }
  ~ConnectionSlot() {
    // A slot that was moved from holds a null pointer and gives nothing back, so a place is
    // returned once however often the slot is moved on its way into the task.
    if (!open_) return;
    --open_->total;
    // The entry is erased at zero, so the map holds only users with open connections and does not
    // grow with each uid ever seen.
    if (--open_->per_uid[uid_] == 0) open_->per_uid.erase(uid_);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : open_(std::move(other.open_)), uid_(other.uid_) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;

 private:
  std::shared_ptr<OpenConnections> open_;
  std::uint32_t uid_;
};

// Everything is taken by value, so the task owns what it uses after the accept loop has moved on.
// The slot is empty for a connection on a channel that is not service-scoped. It is released when
// serve throws, too.
asio::awaitable<void> serve_in_slot(ConnectionServer serve, Connection connection,
                                    std::string postfix, std::optional<ConnectionSlot> slot) {
  co_await serve(std::move(connection), std::move(postfix));
  // The slot goes with the frame, after the connection was handed back.
  (void)slot;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is assumed. An unlimited value comes back as a huge
  // number, which connection_limits caps.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur;
}

}  // namespace

// Splits the descriptors left after the reserve among connections and allows one uid half of them.
// For illustration, 1000 usable descriptors with 100 reserved and 3 per connection would give 300
// in total and 150 per uid. The comparison ahead of the subtraction keeps the unsigned result from
// wrapping when the limit is small. The total is at least 2 and the share at least 1, so one uid
// cannot take every place.
ConnectionLimits connection_limits(std::uint64_t soft_limit) {
  // Far more than any real use; keeps the arithmetic of an unlimited limit sane.
  constexpr std::uint64_t kLargestCounted = 1 << 20;
  const std::uint64_t usable = std::min(soft_limit, kLargestCounted);
  const std::size_t total =
      usable > kReservedDescriptors + 2 * kDescriptorsPerConnection
          ? static_cast<std::size_t>((usable - kReservedDescriptors) / kDescriptorsPerConnection)
          : 2;
  return ConnectionLimits{total, std::max<std::size_t>(1, total / 2)};
}

asio::awaitable<qem_common::Error> run_server(std::string postfix) {
  // A named argument: g++ 12 mishandles a prvalue of a class with an SSO string
  // passed by value to a coroutine.
  ServerOptions options;
  co_return co_await run_server(std::move(postfix), std::move(options));
}

// Fills in the options left empty, then accepts without end. The loop has no exit of its own, so
// an Error is returned only when the listener cannot be opened; failed accepts are logged and
// tried again.
asio::awaitable<qem_common::Error> run_server(std::string postfix, ServerOptions options) {
  if (options.socket_path.empty()) {
    std::string path = qem_common::config::paths::ipc_path(postfix);
    options.socket_path.swap(path);
  }
  const bool authorised_channel = ipc_fs::is_service_scoped(postfix);
  // The group of the product's images is looked up once, before anyone connects.
  const macsys::CodeRequirement requirement = ipc_auth::lookup_code_requirement();
  if (authorised_channel && !requirement.image_gid) {
    ZLOG_ERROR(kLogTarget,
               "The group '{}' of the product's set-group-ID images does not exist: every peer "
               "of ipc channel '{}' will be refused",
               requirement.image_group, postfix);
  }
  if (!options.authorize) {
    options.authorize = [requirement](const macsys::ConnectedPeer& peer, std::string_view p) {
      return ipc_auth::authorize_connection(peer, p, requirement);
    };
  }
  if (!options.authorize_sender) {
    options.authorize_sender = [](const macsys::ConnectedPeer& peer,
                                  const macsys::SenderCredentials& sender) {
      return macsys::peer_credentials().same_process(peer, sender);
    };
  }
  if (!options.serve) options.serve = serve_connection;
  // Worked out once, so a later change of the process's descriptor limit has no effect on a
  // running server.
  const ConnectionLimits limits = options.limits.value_or(connection_limits(descriptor_limit()));
  // Shared because each slot keeps a reference, and a connection's task may still exist when this
  // coroutine's frame is gone.
  auto open = std::make_shared<OpenConnections>();

  auto listener = co_await open_listener_at(postfix, options.socket_path);
  if (!listener) co_return listener.error();

  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // as_tuple hands the error back as a value, so a failed accept does not throw and end the
    // server.
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const auto [log_now, count] = accept_error_throttle().tick();
      if (log_now) {
        ZLOG_ERROR(kLogTarget, "Couldn't get client: {}{}", error_debug(ec),
                   count >= 2 ? fmt::format(" (x{})", count) : std::string());
      }
      // Only a shortage of descriptors or memory waits here; other accept errors are retried at
      // once.
      if (needs_pause(ec)) {
        asio::steady_timer pause(executor, kAcceptErrorPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    Connection connection(std::move(socket));
    std::optional<ConnectionSlot> slot;
    if (authorised_channel) {
      const int fd = connection.socket().native_handle();
      // What the kernel recorded at connect, read while the peer is certainly still
      // connected; a rejected peer sees its connection closed without a word.
      auto peer = macsys::peer_credentials().connected_peer(fd);
      if (!peer) continue;  // the connection closes (in the background) as it goes
      // contains is asked first because operator[] would insert an entry, and a uid that is then
      // refused would leave a zero behind in the map.
      const std::size_t held = open->per_uid.contains(peer->uid) ? open->per_uid[peer->uid] : 0;
      // The new connection is not counted yet, hence >=: with a limit of 150 and 150 held, this
      // would be number 151. The test precedes authorization, so a uid at its limit is turned away
      // without that work.
      if (held >= limits.per_uid || open->total >= limits.total) {
        const auto [log_now, count] =
            ipc_auth::reject_throttle(ipc_auth::RejectReason::TooManyConnections).tick();
        if (log_now) {
          ZLOG_WARN("libzandorix::ipc::ipc_auth",
                    "Rejected connection on protected service-scoped IPC channel: too many open "
                    "connections: postfix={}, peer_uid={}, open_for_uid={}, open={}, "
                    "limit_per_uid={}, limit={}{}",
                    postfix, peer->uid, held, open->total, limits.per_uid, limits.total,
                    ipc_auth::count_suffix(count));
        }
        continue;
      }
      if (!options.authorize(*peer, postfix)) continue;
      // Nothing suspends between the limit test and this line, so the counts tested above still
      // hold. If the sender check below cannot be installed, the continue destroys the slot and
      // gives the place back.
      slot.emplace(open, peer->uid);
      // From here on only bytes the accepted process wrote count, and no frame may
      // make the service buffer more than a sync can need.
      connection.set_max_frame_bytes(kServiceFrameMaxBytes);
      // The sender check outlives this turn of the loop, so the accepted peer's credentials move
      // into shared storage that the callback keeps alive.
      auto accepted = std::make_shared<macsys::ConnectedPeer>(std::move(*peer));
      // Installed before the task is spawned, so that it is in place when serving starts to read.
      auto guarded = connection.guard_senders(
          [check = options.authorize_sender, accepted,
           postfix](const macsys::SenderCredentials& sender) {
            if (check(*accepted, sender)) return true;
            ipc_auth::log_sender_refused(
                postfix, *accepted,
                fmt::format("bytes written by process {} (uid {}), not the accepted one",
                            sender.pid, sender.uid));
            return false;
          });
      if (!guarded) continue;
    }
    // The task is not awaited, so the loop can accept the next peer at once. A std::exception from
    // one connection is logged here and does not reach the others. The handler has its own copy of
    // postfix because it runs later.
    asio::co_spawn(
        executor,
        serve_in_slot(options.serve, std::move(connection), postfix, std::move(slot)),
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

// Blocks the calling thread for as long as the server runs. The callback below may capture locals
// by reference, because they stay in scope until run returns.
qem_common::Result<void> start(std::string_view postfix) {
  std::optional<asio::io_context> runtime;
  try {
    // The hint 1 tells Asio that a single thread will run this context, which matches the one call
    // to run below.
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
                       // An exception that escaped run_server is turned into an Error with its
                       // text, so the caller sees both kinds of failure in the same form.
                       error = qem_common::Error(e.what());
                     }
                   }
                   result = std::move(error);
                   // Makes run return even if other work is still queued on the context.
                   runtime->stop();
                 });
  runtime->run();
  if (result) return std::unexpected(std::move(*result));
  return {};
}

}  // namespace libzandorix::ipc
