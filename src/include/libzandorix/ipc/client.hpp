#pragma once

// Short request-reply exchanges with another process's IPC server: connect under a
// deadline, send one request, wait a bounded time for one reply. Everything here
// runs as part of the caller's task on the caller's runtime and holds no lock
// across a wait.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/data.hpp"
#include "qem_common/error.hpp"

namespace libzandorix::ipc {

// sun_path of the platform the product ships on, in bytes (Linux allows 108): a
// socket path must be shorter.
inline constexpr std::size_t kSocketPathLimit = 104;

// Connect and reply waits of the exchanges, in milliseconds.
inline constexpr std::uint64_t kIpcTimeoutMs = 1000;

// The socket address of `path`; a path of kSocketPathLimit bytes or more, or one
// holding a NUL byte, is refused.
qem_common::Result<boost::asio::local::stream_protocol::endpoint> make_socket_address(
    std::string_view path);

// now + ms on the monotonic clock; a sum that cannot be represented becomes about
// 30 years ahead.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

// A connected stream to the socket at `path`, or the connect error, or the
// time-out error ("deadline has elapsed") when `ms` pass first.
boost::asio::awaitable<qem_common::Result<boost::asio::local::stream_protocol::socket>>
connect_socket(std::string path, std::uint64_t ms);

// A Connection to the channel `postfix` of this process's effective user (or the
// shared service directory for the service-scoped postfixes).
boost::asio::awaitable<qem_common::Result<Connection>> connect(std::uint64_t ms,
                                                               std::string postfix);
// A Connection to the socket at `path`.
boost::asio::awaitable<qem_common::Result<Connection>> connect_path(std::string path,
                                                                    std::uint64_t ms);

// The proxy settings and the option "allow-websocket" of the main IPC's server,
// stored locally too; the local values when that server cannot be asked. Never
// fails; bounded by about 2 s.
boost::asio::awaitable<std::pair<std::optional<Socks5Server>, std::string>> get_socks_ws();

// All options of the main IPC's server, stored locally too; the local merged map
// when that server cannot be asked. Never fails; bounded by about 2 s.
boost::asio::awaitable<StringMap> get_options_async();

}  // namespace libzandorix::ipc
