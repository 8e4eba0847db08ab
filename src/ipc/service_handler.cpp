// The message handler as far as the service's own channel needs it: the
// configuration sync. The handler of the ordinary channels (options, proxy,
// sessions, codecs, close) extends `handle` below.

#include <source_location>

#include "libzandorix/ipc/service.hpp"
#include "libzandorix/ipc/service_records.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::ipc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";

// One awaited reply; a failure is only noted, and the caller's remaining steps run.
asio::awaitable<void> reply(Connection& connection, Data message,
                            std::source_location site = std::source_location::current()) {
  auto sent = co_await connection.send(message);
  if (!sent) {
    ZLOG_DEBUG(kLogTarget, "{}, {}:{}:{}:{}", sent.error().message, kLogTarget, site.file_name(),
               site.line(), site.column());
  }
}

// The identity record. SEAM(identity record): the configuration store has no
// Config record yet; until it has, the sync answers with an empty identity record
// and leaves the identity alone when one arrives.
Config current_identity_record() { return Config{}; }
void replace_identity_record(const Config& /*record*/) {}

}  // namespace

asio::awaitable<void> handle_sync_config(Data::SyncConfig message, Connection& connection) {
  using qem_common::config::Config2;
  if (!message.value) {
    // Named arguments only inside co_await: g++ 12 may destroy a temporary of a
    // co_await expression twice.
    Data answer =
        Data::SyncConfig{ConfigRecords{current_identity_record(), to_ipc(Config2::get())}};
    co_await reply(connection, std::move(answer));
    co_return;
  }
  // SEAM(option-change reactions): take the RestartCheck snapshot here, and compare
  // and announce it once this message's handling ends (also when the reply fails
  // or the task is dropped).
  replace_identity_record(message.value->first);
  Config2::set(to_store(message.value->second));
  Data done = Data::SyncConfig{};
  co_await reply(connection, std::move(done));
}

asio::awaitable<void> handle(Data message, Connection& connection) {
  if (message.is<Data::SyncConfig>()) {
    Data::SyncConfig sync = std::move(message.get<Data::SyncConfig>());
    co_await handle_sync_config(std::move(sync), connection);
    co_return;
  }
  // SEAM(message handler): every other variant is the ordinary channels' handler's
  // work; until it exists they are dropped without a reply.
}

}  // namespace libzandorix::ipc
