#pragma once

// The IPC server of one channel: the listener, then an accept loop for the life
// of the process. Service-scoped channels authorise every peer before it is
// served, from what the kernel recorded at its connect, then count only bytes
// written by that very process, take no frame larger than kServiceFrameMaxBytes,
// and hold at most a share of the descriptor limit per uid, keeping descriptors in
// reserve for authorisation. Each served connection gets a detached task of its
// own on the same runtime. Everything here runs on the one thread that runs the
// runtime; closes that may block run on closer threads (macsys::close_in_background).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libzandorix/ipc/connection.hpp"
#include "qem_common/config/record_file.hpp"
#include "qem_common/error.hpp"

namespace macsys {
struct ConnectedPeer;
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

// Descriptors the accept loop leaves free for authorising a peer and for the
// process's own files, whatever its connections hold.
inline constexpr std::size_t kReservedDescriptors = 32;
// Descriptors one served connection holds: its socket and the pidfd of its peer.
inline constexpr std::size_t kDescriptorsPerConnection = 2;

// How many connections a service-scoped channel serves at once: in all, what the
// descriptor limit `soft_limit` leaves beyond the reserve; per uid, half of that,
// so one user's connections never crowd out another's (root's among them).
struct ConnectionLimits {
  std::size_t total;
  std::size_t per_uid;
};
ConnectionLimits connection_limits(std::uint64_t soft_limit);

// The trust decision for one accepted peer on a service-scoped channel.
using PeerAuthorizer =
    std::function<bool(const macsys::ConnectedPeer& peer, std::string_view postfix)>;

// Whether bytes on a service-scoped connection were written by its accepted peer.
using SenderAuthorizer = std::function<bool(const macsys::ConnectedPeer& peer,
                                            const macsys::SenderCredentials& sender)>;

// Serves one authorised connection until it ends.
using ConnectionServer =
    std::function<boost::asio::awaitable<void>(Connection connection, std::string postfix)>;

struct ServerOptions {
  // Socket path; empty means the channel's own path (Config::ipc_path).
  std::string socket_path;
  // Defaults to the uid, namespace, executable and code rules of ipc_auth.
  PeerAuthorizer authorize;
  // Defaults to macsys::PeerCredentials::same_process.
  SenderAuthorizer authorize_sender;
  // Defaults to connection_limits of the process's descriptor limit.
  std::optional<ConnectionLimits> limits;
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
