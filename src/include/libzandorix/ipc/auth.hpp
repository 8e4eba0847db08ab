#pragma once

// Peer authorisation of the service-scoped IPC channels ("_service" and the
// "_uinput_" channels): a peer must run as root or as the console user, and must
// run this very executable or, on "_service" only, the product's main executable
// or another service executable beside it, and the code running in that image must
// be as installed (macsys::code_integrity). The rules are applied when the
// connection is accepted, to the process that connected, and again to the writer
// of every read (authorize_sender): the process that connected may have exec'd or
// handed the socket on since. Lines are logged under libzandorix::ipc::ipc_auth;
// both rejection lines are throttled.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "macsys/peer_credentials.hpp"
#include "macsys/process_path.hpp"
#include "qem_common/error.hpp"
#include "qem_common/throttled_counter.hpp"

namespace libzandorix::ipc {
class Connection;
}  // namespace libzandorix::ipc

namespace libzandorix::ipc::ipc_auth {

// Window of the throttled uid-rejection line, in seconds.
inline constexpr int kRejectLogIntervalSeconds = 5;

struct PeerFacts {
  std::optional<std::int32_t> pid;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> active_uid;  // owner of the console device
};

// Reads the peer pid, then the peer uid, then the console user, in that order.
PeerFacts read_peer_facts(int socket_fd);

// The peer's uid from the socket's credentials, or nothing.
std::optional<std::uint32_t> peer_uid(int socket_fd);
std::optional<std::uint32_t> peer_uid(Connection& connection);

// The canonical path of `pid`'s executable, or the reason it cannot be known.
qem_common::Result<std::string> peer_executable_path(std::int32_t pid);

// True when `a` and `b` name the same file: equal path components, or the same
// device and inode.
bool is_same_executable(const std::string& a, const std::string& b);

// This process's canonical executable path, or the reason it cannot be known.
qem_common::Result<std::string> current_executable_path();

// This process's executable: its canonical path, for the name rules and the
// messages, and the identity of the image it runs, which is what a peer must match.
struct CurrentExecutable {
  std::string path;
  macsys::FileIdentity image;
};

// current_executable_path() with this process's running image.
qem_common::Result<CurrentExecutable> current_executable();

// Root, or the console user.
bool uid_allowed(const PeerFacts& facts);

// The reason the peer's executable is refused on `postfix`, or nothing when it
// may connect. `current_exe` is this process's executable (or why it is not
// known). Sameness is decided by the peer's running image, never by a path alone:
// the path a process reports is text its owner can point elsewhere (unlink the
// running file, plant a link under its name). The peer runs this executable when
// its image is `current_exe.image`; on "_service" it is a sibling when the path
// rules hold and the file at its path is the image it runs. Either way its running
// code must then pass macsys::code_integrity().
std::optional<std::string> executable_rejection(
    std::string_view postfix, std::optional<std::int32_t> peer_pid,
    const qem_common::Result<CurrentExecutable>& current_exe);

// The whole decision for one connection, with its warnings. `current_exe` yields
// this process's executable; it is asked only when the uid rule passes.
bool authorize_peer(std::string_view postfix, const PeerFacts& facts,
                    const std::function<qem_common::Result<CurrentExecutable>()>& current_exe);

// Reads the facts of the connected socket and decides with this process's own
// executable.
bool authorize_connection(int socket_fd, std::string_view postfix);

// The same rules for the process that wrote bytes on a connection of `postfix`,
// as the kernel stamped it, with this process's own executable.
bool authorize_sender(const macsys::SenderCredentials& sender, std::string_view postfix);

// Tests: the uptime clock of the rejection throttles (nullptr: the system's).
// `clock` must outlive its use.
void set_reject_log_clock(const qem_common::UptimeClock* clock);

}  // namespace libzandorix::ipc::ipc_auth
