#pragma once

// The listening socket of one IPC channel, prepared so that it lives in a
// directory of the right owner and mode, is never reached through a link and is
// never taken from a server that still answers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "qem_common/error.hpp"

namespace libzandorix::ipc {

using Listener = boost::asio::local::stream_protocol::acceptor;

// Listen backlog of every IPC channel, in connections.
inline constexpr int kListenBacklog = 1024;

// Secures the directory, refuses to start beside a live server, removes a stale
// socket, binds, listens, sets the socket's mode and writes the pid file. Runs on
// the server's runtime (the listener is registered with it); the error text is the
// reason the server cannot start.
boost::asio::awaitable<qem_common::Result<Listener>> open_listener(std::string postfix);

// The same for a socket at an explicit path, with the rules of `postfix`'s class.
boost::asio::awaitable<qem_common::Result<Listener>> open_listener_at(std::string postfix,
                                                                      std::string socket_path);

}  // namespace libzandorix::ipc
