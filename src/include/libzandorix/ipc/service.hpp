#pragma once

// The task that serves one IPC connection: one frame at a time, each decoded
// message handed to the handler and awaited before the next read. On "_service"
// the task is also the gate that lets nothing but the configuration sync through.
// Runs on the IPC server's runtime thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

namespace libzandorix::ipc {

// Frames the accepted socket as a Connection and serves it until it ends.
boost::asio::awaitable<void> serve_socket(boost::asio::local::stream_protocol::socket socket,
                                          std::string postfix);

}  // namespace libzandorix::ipc
