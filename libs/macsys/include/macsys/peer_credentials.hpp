#pragma once

// Credentials of the process at the other end of a connected Unix-domain socket.
// The macOS calls are getpeereid, LOCAL_PEERPID and the peer's audit token (whose
// pid version changes with every exec); the Linux form reads SO_PEERCRED and pins
// the process with SO_PEERPIDFD.
//
// What the kernel records at connect is the identity to judge: the uid, gid and
// process of the task that called connect, as they were then, unchanged by a later
// exec. A pid looked up afterwards may name another program or another process.
// Where a decision must rest on who wrote the bytes, the socket carries sender
// credentials with every read (SO_PASSCRED with SO_PASSPIDFD on Linux, the audit
// token of each message on macOS), compared with the connect-time record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"
#include "macsys/unique_fd.hpp"

namespace macsys {

// The process that connected, as the kernel recorded it at connect. Move-only: it
// holds the descriptor that pins the process.
struct ConnectedPeer {
  std::int32_t pid = 0;  // in this process's pid namespace; 0 when unknown
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // effective gid at connect
  // The process itself (a pidfd), on kernels that give one at connect; its inode
  // names the process for as long as the system runs (two pidfds of one process
  // share it, another process never has it).
  UniqueFd pidfd;
  std::optional<std::uint64_t> process;  // the pidfd's inode
  // Older kernels: the start time of `pid` (clock ticks since boot) as read at
  // accept, which a later process under the same pid does not share.
  std::optional<std::uint64_t> start_time;
};

// The process that wrote a run of bytes, as the kernel stamped it at the write.
struct SenderCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The writer's pidfd inode (SCM_PIDFD); nothing on kernels without it or when
  // the kernel could not name the writer any more.
  std::optional<std::uint64_t> process;
  friend bool operator==(const SenderCredentials&, const SenderCredentials&) = default;
};

// One read of at most the room given, never blocking.
struct ReceivedBytes {
  std::size_t size = 0;  // 0: the peer closed its end
  // The writer of these bytes; nothing when they came without credentials.
  std::optional<SenderCredentials> sender;
  // Descriptors the writer passed along (nobody here asks for any). Their last
  // close can block (a lingering TCP socket): the caller closes them away from
  // any thread that serves others (macsys::close_in_background).
  std::vector<UniqueFd> passed;
};

class PeerCredentials {
 public:
  virtual ~PeerCredentials() = default;

  // The peer's effective uid; NotFound when the socket cannot tell.
  virtual Result<std::uint32_t> peer_uid(int socket_fd) = 0;

  // The peer's process id; NotFound when the socket cannot tell or the value is
  // not a real process (0 or below).
  virtual Result<std::int32_t> peer_pid(int socket_fd) = 0;

  // The connect-time record of the peer, with its process pinned where the kernel
  // can. NotFound when the socket names no process.
  virtual Result<ConnectedPeer> connected_peer(int socket_fd) = 0;

  // Nothing when the process of `peer` is in this process's pid and user
  // namespaces; a PermissionDenied error naming the difference otherwise, or when
  // the process cannot be looked at (gone, or its pid reused meanwhile).
  virtual Result<void> same_namespaces(const ConnectedPeer& peer) = 0;

  // True while the process of `peer` has not exited. On kernels without pidfds,
  // the process under its pid still has its recorded start time.
  virtual bool alive(const ConnectedPeer& peer) = 0;

  // True when `sender` is the process of `peer`: the same pidfd inode; where the
  // kernel stamped none, the same pid while that pid still names the process (or
  // names nobody: a writer that has since exited keeps its bytes).
  virtual bool same_process(const ConnectedPeer& peer, const SenderCredentials& sender) = 0;

  // Asks the kernel to stamp what is written to `socket_fd` with its sender. Set on
  // a listening socket, it holds for every socket accepted from it from the first
  // byte the peer writes; set on a connected socket, for what is written after the
  // call. Errors are os_error of the system's call.
  virtual Result<void> enable_sender_credentials(int socket_fd) = 0;

  // Makes the kernel refuse descriptors sent to `socket_fd` (the sender's send
  // fails); set on a listener, every socket accepted from it inherits it. False
  // when the kernel has no such option (the caller then receives and closes them).
  virtual Result<bool> refuse_passed_descriptors(int socket_fd) = 0;

  // Reads what is waiting on `socket_fd` with its sender's credentials: nothing
  // when nothing is waiting, os_error of the system's call when the read fails.
  // Passed descriptors are returned, never closed here.
  virtual Result<std::optional<ReceivedBytes>> receive_with_sender(
      int socket_fd, std::span<std::uint8_t> into) = 0;
};

// The platform's credentials (the real form; made once, never destroyed).
PeerCredentials& system_peer_credentials();

// The credentials in force: the platform's unless a test installed others.
PeerCredentials& peer_credentials();

// Installs `credentials` (not owned; it must outlive its use), or the platform's
// again for nullptr. Returns the one installed before.
PeerCredentials* set_peer_credentials(PeerCredentials* credentials);

using ScopedPeerCredentials = ScopedFacility<PeerCredentials, &set_peer_credentials>;

}  // namespace macsys
