#pragma once

// The task that serves one IPC connection: one frame at a time, each decoded
// message handed to the handler and awaited before the next read. On "_service"
// the task is also the gate that lets nothing but the configuration sync through.
// Runs on the IPC server's runtime thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/data.hpp"

namespace libzandorix::ipc {

// Serves the connection until the peer closes, a read fails, or (on "_service")
// a frame that is not a configuration sync arrives.
boost::asio::awaitable<void> serve_connection(Connection connection, std::string postfix);

// Frames the accepted socket as a Connection and serves it.
boost::asio::awaitable<void> serve_socket(boost::asio::local::stream_protocol::socket socket,
                                          std::string postfix);

}  // namespace libzandorix::ipc
