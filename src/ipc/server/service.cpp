#include "libzandorix/ipc/server/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "libzandorix/ipc/auth.hpp"
#include "libzandorix/ipc/server/handler.hpp"
#include "qem_common/log.hpp"
#include "qem_common/throttled_counter.hpp"

namespace libzandorix::ipc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";
constexpr std::string_view kProtectedPostfix = "_service";

std::string optional_uid(const std::optional<std::uint32_t>& uid) {
  return uid ? fmt::format("Some({})", *uid) : std::string("None");
}

// The non-sync line's throttles, one per message kind: a console program sending
// one kind in a loop must neither rotate the log away nor fold another kind into
// its count.
qem_common::ThrottledCounter& non_sync_throttle(std::size_t kind) {
  static auto* counters = [] {
    auto* all = new std::array<qem_common::ThrottledCounter*, Data::kVariantCount>;
    for (auto& c : *all) {
      c = new qem_common::ThrottledCounter(
          std::chrono::seconds(ipc_auth::kRejectLogIntervalSeconds));
    }
    return all;
  }();
  return *(*counters)[std::min(kind, Data::kVariantCount - 1)];
}

}  // namespace

asio::awaitable<void> serve_connection(Connection connection, std::string postfix) {
  const bool protected_channel = postfix == kProtectedPostfix;
  for (;;) {
    auto received = co_await connection.next();
    if (!received) {
      ZLOG_TRACE(kLogTarget, "ipc '{}' connection closed: {}", postfix, received.error().message);
      co_return;
    }
    if (!*received) {
      // Not a message: on the protected channel nothing but a sync may pass.
      if (protected_channel) co_return;
      continue;
    }
    Data message = std::move(**received);
    if (protected_channel && !message.is<Data::SyncConfig>()) {
      const auto [log_now, count] = non_sync_throttle(message.index()).tick();
      if (log_now) {
        ZLOG_WARN(kLogTarget,
                  "Rejected non-sync data on protected _service IPC channel: postfix={}, "
                  "data_kind=Discriminant({}), peer_uid={}{}",
                  postfix, message.index(), optional_uid(ipc_auth::peer_uid(connection)),
                  ipc_auth::count_suffix(count));
      }
      co_return;
    }
    co_await handle(std::move(message), connection);
    // A reply that could not be sent leaves nobody to answer: end here rather than
    // handle what the peer left behind.
    if (connection.broken()) {
      ZLOG_TRACE(kLogTarget, "ipc '{}' connection closed: {}", postfix, kConnectionBroken);
      co_return;
    }
  }
}

asio::awaitable<void> serve_socket(asio::local::stream_protocol::socket socket,
                                   std::string postfix) {
  Connection connection(std::move(socket));
  co_await serve_connection(std::move(connection), std::move(postfix));
}

}  // namespace libzandorix::ipc
