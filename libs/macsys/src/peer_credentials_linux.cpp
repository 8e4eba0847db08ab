#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "macsys/os_error.hpp"
#include "macsys/peer_credentials.hpp"

namespace macsys {

namespace {

Result<ucred> read_peer_cred(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (len != sizeof cred) {
    return make_error(ErrorKind::NotFound, "the socket has no peer credentials");
  }
  return cred;
}

// Room for one SCM_CREDENTIALS record and a few stray descriptors; anything that
// does not fit is cut off by the kernel (MSG_CTRUNC) and closed there.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16);

class LinuxPeerCredentials final : public PeerCredentials {
 public:
  Result<std::uint32_t> peer_uid(int socket_fd) override {
    auto cred = read_peer_cred(socket_fd);
    if (!cred) return std::unexpected(cred.error());
    // An unconnected or non-Unix socket reports the overflow uid (uid_t)-1.
    if (cred->uid == static_cast<uid_t>(-1)) {
      return make_error(ErrorKind::NotFound, "the socket has no peer uid");
    }
    return static_cast<std::uint32_t>(cred->uid);
  }

  Result<std::int32_t> peer_pid(int socket_fd) override {
    auto cred = read_peer_cred(socket_fd);
    if (!cred) return std::unexpected(cred.error());
    if (cred->pid <= 0) return make_error(ErrorKind::NotFound, "the socket has no peer process");
    return static_cast<std::int32_t>(cred->pid);
  }

  Result<void> enable_sender_credentials(int socket_fd) override {
    const int on = 1;
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      return std::unexpected(os_error(errno));
    }
    return {};
  }

  Result<std::optional<ReceivedBytes>> receive_with_sender(int socket_fd,
                                                           std::span<std::uint8_t> into) override;
};

Result<std::optional<ReceivedBytes>> LinuxPeerCredentials::receive_with_sender(
    int socket_fd, std::span<std::uint8_t> into) {
  alignas(cmsghdr) unsigned char control[kControlBytes];
  iovec iov{into.data(), into.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(os_error(errno));
  }

  ReceivedBytes got;
  got.size = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      // A writer without credentials of its own (pid 0, the overflow uid) is
      // treated as no credentials at all.
      if (cred.pid > 0 && cred.uid != static_cast<uid_t>(-1)) {
        got.sender = SenderCredentials{static_cast<std::int32_t>(cred.pid),
                                       static_cast<std::uint32_t>(cred.uid),
                                       static_cast<std::uint32_t>(cred.gid)};
      }
    } else if (c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
  return got;
}

}  // namespace

PeerCredentials& system_peer_credentials() {
  static auto* credentials = new LinuxPeerCredentials;
  return *credentials;
}

PeerCredentials& peer_credentials() {
  return slot_of<PeerCredentials, &system_peer_credentials>().get();
}

PeerCredentials* set_peer_credentials(PeerCredentials* credentials) {
  return slot_of<PeerCredentials, &system_peer_credentials>().set(credentials);
}

}  // namespace macsys
