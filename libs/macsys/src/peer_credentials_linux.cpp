#include <sys/socket.h>
#include <sys/types.h>

#include "macsys/peer_credentials.hpp"

namespace macsys {

namespace {

std::optional<ucred> read_peer_cred(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred;
}

}  // namespace

std::optional<std::uint32_t> peer_uid(int socket_fd) {
  auto cred = read_peer_cred(socket_fd);
  if (!cred) return std::nullopt;
  // An unconnected or non-Unix socket reports the overflow uid (uid_t)-1.
  if (cred->uid == static_cast<uid_t>(-1)) return std::nullopt;
  return static_cast<std::uint32_t>(cred->uid);
}

std::optional<std::int32_t> peer_pid(int socket_fd) {
  auto cred = read_peer_cred(socket_fd);
  if (!cred || cred->pid <= 0) return std::nullopt;
  return static_cast<std::int32_t>(cred->pid);
}

}  // namespace macsys
