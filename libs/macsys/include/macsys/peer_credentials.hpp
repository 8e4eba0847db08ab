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
#include <expected>
#include <optional>
#include <span>
#include <system_error>

namespace macsys {

// The peer's effective uid, or nothing when the socket cannot tell.
std::optional<std::uint32_t> peer_uid(int socket_fd);

// The peer's process id, or nothing when the socket cannot tell or the value is not
// a real process (0 or below).
std::optional<std::int32_t> peer_pid(int socket_fd);

// The process that wrote a run of bytes, as the kernel stamped it at the write.
struct SenderCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const SenderCredentials&, const SenderCredentials&) = default;
};

// Asks the kernel to stamp what is written to `socket_fd` with its sender. Set on a
// listening socket, it holds for every socket accepted from it from the first byte
// the peer writes; set on a connected socket, for what is written after the call.
std::expected<void, std::error_code> enable_sender_credentials(int socket_fd);

// One read of at most `into.size()` bytes, never blocking.
struct ReceivedBytes {
  std::size_t size = 0;  // 0: the peer closed its end
  // The writer of these bytes; nothing when they came without credentials.
  std::optional<SenderCredentials> sender;
};

// Reads what is waiting on `socket_fd` with its sender's credentials. Errors are
// the system's (would_block when nothing is waiting). Descriptors passed along with
// the bytes are closed at once: nobody here asked for them.
std::expected<ReceivedBytes, std::error_code> receive_with_sender(int socket_fd,
                                                                  std::span<std::uint8_t> into);

}  // namespace macsys
