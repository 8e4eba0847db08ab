#include <boost/asio/use_awaitable.hpp>

#include "libzandorix/ipc/client.hpp"
#include "libzandorix/ipc/fs.hpp"
#include "qem_common/config/paths.hpp"

namespace libzandorix::ipc::ipc_fs {

namespace asio = boost::asio;

asio::awaitable<bool> probe_existing_server(std::string postfix) {
  std::string path = qem_common::config::paths::ipc_path(postfix);
  co_return co_await probe_existing_server_at(std::move(postfix), std::move(path));
}

asio::awaitable<bool> probe_existing_server_at(std::string postfix, std::string socket_path) {
  auto connection = co_await connect_path(std::move(socket_path), kIpcTimeoutMs);
  if (!connection) co_return false;
  // Anything that accepts proves a server on an ordinary channel.
  if (postfix != "_service") co_return true;
  // A live service answers a configuration read with its records; something that
  // merely accepts (or a dying server) does not count.
  const Data request = Data::SyncConfig{};
  if (!co_await connection->send(request)) co_return false;
  auto reply = co_await connection->next_timeout(kIpcTimeoutMs);
  co_return reply&&* reply && (*reply)->is<Data::SyncConfig>() &&
      (*reply)->get<Data::SyncConfig>().value.has_value();
}

}  // namespace libzandorix::ipc::ipc_fs
