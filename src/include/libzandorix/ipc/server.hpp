#pragma once

// The IPC server of one channel: the listener, then an accept loop for the life
// of the process. Service-scoped channels authorise every peer before it is
// served and the writer of every read after that, and take no frame larger than
// kServiceFrameMaxBytes; each served connection gets a detached task of its own on
// the same runtime. Everything here runs on the one thread that runs the runtime.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "libzandorix/ipc/connection.hpp"
#include "qem_common/config/record_file.hpp"
#include "qem_common/error.hpp"

namespace macsys {
struct SenderCredentials;
}  // namespace macsys

namespace libzandorix::ipc {

// Largest frame a service-scoped channel takes, in bytes: a configuration sync
// carries two records, and a record's JSON text is at most twice its TOML text
// (a quote or backslash that TOML keeps in a literal string takes two bytes in
// JSON), plus room for the envelope.
inline constexpr std::size_t kServiceFrameMaxBytes = 2 * 2 * qem_common::config::kMaxRecordFileBytes + 64 * 1024;

// After an accept error that a retry cannot mend at once (no descriptor, no
// buffer, no memory), the loop waits this long before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// Window of the throttled accept-failure line, in seconds.
inline constexpr int kAcceptErrorLogIntervalSeconds = 5;

// The trust decision for one accepted socket on a service-scoped channel.
using PeerAuthorizer = std::function<bool(int socket_fd, std::string_view postfix)>;

// The trust decision for the writer of bytes on a service-scoped connection.
using SenderAuthorizer =
    std::function<bool(const macsys::SenderCredentials& sender, std::string_view postfix)>;

// Serves one authorised connection until it ends.
using ConnectionServer =
    std::function<boost::asio::awaitable<void>(Connection connection, std::string postfix)>;

struct ServerOptions {
  // Socket path; empty means the channel's own path (Config::ipc_path).
  std::string socket_path;
  // Defaults to the uid and executable rules of ipc_auth.
  PeerAuthorizer authorize;
  // Defaults to the same rules for the process that wrote the bytes.
  SenderAuthorizer authorize_sender;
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
