#pragma once

// Credentials of the process at the other end of a connected Unix-domain socket,
// read once when the connection is accepted. The macOS calls are getpeereid and the
// LOCAL_PEERPID socket option; the Linux form reads both from SO_PEERCRED.

#include <cstdint>
#include <optional>

namespace macsys {

// The peer's effective uid, or nothing when the socket cannot tell.
std::optional<std::uint32_t> peer_uid(int socket_fd);

// The peer's process id, or nothing when the socket cannot tell or the value is not
// a real process (0 or below).
std::optional<std::int32_t> peer_pid(int socket_fd);

}  // namespace macsys
