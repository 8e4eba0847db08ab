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
  auto socket = co_await connect_socket(socket_path, kIpcTimeoutMs);
  if (!socket) co_return false;
  // Anything that accepts proves a server on an ordinary channel.
  if (postfix != "_service") co_return true;
  co_return false;
}

}  // namespace libzandorix::ipc::ipc_fs
