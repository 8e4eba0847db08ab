#pragma once

// The IPC server of one channel: the listener, then an accept loop for the life
// of the process. Service-scoped channels authorise every peer before it is
// served; each served connection gets a detached task of its own on the same
// runtime. Everything here runs on the one thread that runs the runtime.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"

namespace libzandorix::ipc {

// The trust decision for one accepted socket on a service-scoped channel.
using PeerAuthorizer = std::function<bool(int socket_fd, std::string_view postfix)>;

// Serves one authorised connection until it ends.
using ConnectionServer = std::function<boost::asio::awaitable<void>(
    boost::asio::local::stream_protocol::socket socket, std::string postfix)>;

struct ServerOptions {
  // Socket path; empty means the channel's own path (Config::ipc_path).
  std::string socket_path;
  // Defaults to the uid and executable rules of ipc_auth.
  PeerAuthorizer authorize;
  // Defaults to the connection task that hands every message to the handler.
  ConnectionServer serve;
};

// Returns only when the listener cannot be opened, with that error.
boost::asio::awaitable<qem_common::Error> run_server(std::string postfix);
boost::asio::awaitable<qem_common::Error> run_server(std::string postfix, ServerOptions options);

// Runs the server of `postfix` on a single-threaded runtime on the calling thread.
// Blocks while the server runs; returns the error that kept it from starting.
qem_common::Result<void> start(std::string_view postfix);

}  // namespace libzandorix::ipc
