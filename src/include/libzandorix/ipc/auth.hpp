#pragma once

// Peer authorisation of the service-scoped IPC channels ("_service" and the
// "_uinput_" channels), judged at accept from what the kernel recorded when the
// peer called connect (macsys::ConnectedPeer): the peer must run as root or as
// the console user, in this process's pid and user namespaces, must run this very
// executable or, on "_service" only, the product's main executable or another
// service executable beside it, and its code must be as installed
// (macsys::code_integrity: on Linux its connect-time effective gid is the group of
// the product's set-group-ID images). After that only bytes written by that very
// process count (macsys::PeerCredentials::same_process, in Connection). Lines are
// logged under libzandorix::ipc::ipc_auth; every rejection line is throttled, one
// throttle per reason.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "macsys/code_integrity.hpp"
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

// Why a peer is refused; each reason has its own log throttle, so that a flood of
// one kind cannot fold another into its count.
enum class RejectReason {
  Uid,
  Namespace,
  PeerUnknown,     // no pid, or its executable cannot be read
  PathMismatch,
  CodeNotInstalled,
  GroupMissing,
  CurrentUnknown,  // this process's own executable
  TooManyConnections,
  SenderRefused,   // bytes written by another process than the one accepted
};

struct Rejection {
  RejectReason reason;
  std::string text;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// The throttle of one rejection reason's log line (process-wide, never destroyed).
qem_common::ThrottledCounter& reject_throttle(RejectReason reason);

// " (xN)" for a count of 2 or more, else nothing.
std::string count_suffix(std::uint64_t count);

// The code requirement of the product's images: the group named by the build's
// IPC group setting, looked up in macsys::user_db() (nothing when it is missing).
macsys::CodeRequirement lookup_code_requirement();

// The reason the executable or code of the connected `peer` is refused on
// `postfix`, or nothing when it may connect. `current_exe` is this process's
// executable (or why it is not known). Sameness is decided by the peer's running
// image, never by a path alone: the path a process reports is text its owner can
// point elsewhere. The peer runs this executable when its image is
// `current_exe.image`; on "_service" it is a sibling when the path rules hold and
// the file at its path is the image it runs. Either way it must be in this
// process's namespaces and its code must pass macsys::code_integrity() against
// `requirement`. What is read by pid counts only while the pid names the peer.
std::optional<Rejection> executable_rejection(
    std::string_view postfix, const macsys::ConnectedPeer& peer,
    const qem_common::Result<CurrentExecutable>& current_exe,
    const macsys::CodeRequirement& requirement);

// The whole decision for one connection, with its warnings. `current_exe` yields
// this process's executable; it is asked only when the uid rule passes.
bool authorize_peer(std::string_view postfix, const macsys::ConnectedPeer& peer,
                    std::optional<std::uint32_t> active_uid,
                    const std::function<qem_common::Result<CurrentExecutable>()>& current_exe,
                    const macsys::CodeRequirement& requirement);

// authorize_peer with the console user and this process's own executable.
// `requirement` is looked up once, when the server starts.
bool authorize_connection(const macsys::ConnectedPeer& peer, std::string_view postfix,
                          const macsys::CodeRequirement& requirement);

// Logs (throttled) that bytes on a connection of `postfix` came from another
// process than the accepted one.
void log_sender_refused(std::string_view postfix, const macsys::ConnectedPeer& peer,
                        std::string_view why);

// Tests: the uptime clock of the rejection throttles (nullptr: the system's).
// `clock` must outlive its use.
void set_reject_log_clock(const qem_common::UptimeClock* clock);

}  // namespace libzandorix::ipc::ipc_auth
