#pragma once

// The task that serves one IPC connection: one frame at a time, each decoded
// message handed to the handler and awaited before the next read. On "_service"
// the task is also the gate that lets nothing but the configuration sync through.
// Runs on the IPC server's runtime thread.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/data.hpp"

namespace libzandorix::ipc {

// Serves the connection until the peer closes, a read fails, or (on "_service")
// a frame that is not a configuration sync arrives.
boost::asio::awaitable<void> serve_connection(Connection connection, std::string postfix);

// Frames the accepted socket as a Connection and serves it.
boost::asio::awaitable<void> serve_socket(boost::asio::local::stream_protocol::socket socket,
                                          std::string postfix);

// The message handler: acts on one message and replies on `connection` where the
// message asks for something. A failed reply is logged at debug and otherwise
// ignored.
boost::asio::awaitable<void> handle(Data message, Connection& connection);

// Data::SyncConfig: without content, replies with this process's pair of records;
// with content, replaces the stored records and replies without content.
boost::asio::awaitable<void> handle_sync_config(Data::SyncConfig message, Connection& connection);

}  // namespace libzandorix::ipc
