#pragma once

// Credentials of the process at the other end of a connected Unix-domain socket.
// The macOS calls are getpeereid and the LOCAL_PEERPID socket option; the Linux
// form reads both from SO_PEERCRED.
//
// The connect-time facts name the process that called connect, which may have
// exec'd or handed the socket on since. Where a decision must rest on who wrote
// the bytes, the socket carries sender credentials with every read: SO_PASSCRED
// and SCM_CREDENTIALS on Linux (the kernel never joins the bytes of two senders in
// one read); on macOS the audit token of each message, whose pid version changes
// with every exec.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

// The process that wrote a run of bytes, as the kernel stamped it at the write.
struct SenderCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const SenderCredentials&, const SenderCredentials&) = default;
};

// One read of at most the room given, never blocking.
struct ReceivedBytes {
  std::size_t size = 0;  // 0: the peer closed its end
  // The writer of these bytes; nothing when they came without credentials.
  std::optional<SenderCredentials> sender;
};

class PeerCredentials {
 public:
  virtual ~PeerCredentials() = default;

  // The peer's effective uid; NotFound when the socket cannot tell.
  virtual Result<std::uint32_t> peer_uid(int socket_fd) = 0;

  // The peer's process id; NotFound when the socket cannot tell or the value is
  // not a real process (0 or below).
  virtual Result<std::int32_t> peer_pid(int socket_fd) = 0;

  // Asks the kernel to stamp what is written to `socket_fd` with its sender. Set on
  // a listening socket, it holds for every socket accepted from it from the first
  // byte the peer writes; set on a connected socket, for what is written after the
  // call. Errors are os_error of the system's call.
  virtual Result<void> enable_sender_credentials(int socket_fd) = 0;

  // Reads what is waiting on `socket_fd` with its sender's credentials: nothing
  // when nothing is waiting, os_error of the system's call when the read fails.
  // Descriptors passed along with the bytes are closed at once: nobody here asked
  // for them.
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
