#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <string_view>

#include "macsys/os_error.hpp"
#include "macsys/peer_credentials.hpp"

// Debian 12's headers (Linux 6.1) lack the newer socket options; the kernel that
// runs may well have them, and answers ENOPROTOOPT where it does not.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 4
#endif
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif
#ifndef SCM_MAX_FD
#define SCM_MAX_FD 253
#endif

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

bool no_such_option(int err) { return err == ENOPROTOOPT || err == EINVAL; }

// Room for one SCM_CREDENTIALS record, one SCM_PIDFD and as many descriptors as
// one message can carry: descriptors that do not fit would be released by the
// kernel inside the read, on the reading thread, and such a release can block.
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * SCM_MAX_FD);

std::optional<std::uint64_t> inode_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot.
std::optional<std::uint64_t> start_time_of(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The name in parentheses may hold anything: fields count from its last ')'.
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close_paren + 1);
  // After the name: state is field 3, start time field 22.
  for (int field = 3; field < 22; ++field) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

bool pidfd_alive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::optional<std::uint64_t> namespace_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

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

  Result<ConnectedPeer> connected_peer(int socket_fd) override {
    auto cred = read_peer_cred(socket_fd);
    if (!cred) return std::unexpected(cred.error());
    if (cred->pid <= 0 || cred->uid == static_cast<uid_t>(-1)) {
      return make_error(ErrorKind::NotFound, "the socket has no peer process");
    }
    ConnectedPeer peer;
    peer.pid = static_cast<std::int32_t>(cred->pid);
    peer.uid = static_cast<std::uint32_t>(cred->uid);
    peer.gid = static_cast<std::uint32_t>(cred->gid);
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
      peer.pidfd.reset(pidfd);
      ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
      peer.process = inode_of(pidfd);
      if (!peer.process) return std::unexpected(os_error(errno));
    } else if (pidfd < 0 && !no_such_option(errno)) {
      return std::unexpected(os_error(errno));
    } else {
      // No pidfd from this kernel: the pid and the start time of what runs under it
      // now. Should the connecting process already be gone and its pid reused, the
      // newcomer is judged, and it did not connect, so it holds no such socket.
      peer.start_time = start_time_of(peer.pid);
      if (!peer.start_time) return make_error(ErrorKind::NotFound, "the peer process is gone");
    }
    return peer;
  }

  Result<void> same_namespaces(const ConnectedPeer& peer) override {
    for (const char* kind : {"pid", "user"}) {
      const auto ours = namespace_of(fmt::format("/proc/self/ns/{}", kind));
      const auto theirs = namespace_of(fmt::format("/proc/{}/ns/{}", peer.pid, kind));
      // Read by pid: only counts if the pid still names the connected process.
      if (!ours || !theirs || !alive(peer)) {
        return make_error(ErrorKind::PermissionDenied,
                          fmt::format("cannot look at its {} namespace", kind));
      }
      if (*ours != *theirs) {
        return make_error(ErrorKind::PermissionDenied,
                          fmt::format("it runs in another {} namespace", kind));
      }
    }
    return {};
  }

  bool alive(const ConnectedPeer& peer) override {
    if (peer.pidfd.get() >= 0) return pidfd_alive(peer.pidfd.get());
    return peer.start_time && start_time_of(peer.pid) == peer.start_time;
  }

  bool same_process(const ConnectedPeer& peer, const SenderCredentials& sender) override {
    if (peer.process && sender.process) return *peer.process == *sender.process;
    if (sender.pid != peer.pid || peer.pid <= 0) return false;
    // The same pid without a pidfd to compare: while the connected process lives, no
    // other has its pid; once it is gone, a writer under its pid is itself or a
    // later process, told apart by the start time where one is still there.
    // (A pid taken again by a process still running is not told apart: refused.)
    return alive(peer) || !start_time_of(peer.pid).has_value();
  }

  Result<void> enable_sender_credentials(int socket_fd) override {
    const int on = 1;
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      return std::unexpected(os_error(errno));
    }
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) != 0 &&
        !no_such_option(errno)) {
      return std::unexpected(os_error(errno));
    }
    return {};
  }

  Result<bool> refuse_passed_descriptors(int socket_fd) override {
    const int off = 0;
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0) return true;
    if (no_such_option(errno)) return false;
    return std::unexpected(os_error(errno));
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
  std::optional<std::uint64_t> writer_process;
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
                                       static_cast<std::uint32_t>(cred.gid), std::nullopt};
      }
    } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int pidfd;
      std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
      // A negative value: the kernel could not name the writer (it has exited).
      if (pidfd >= 0) {
        writer_process = inode_of(pidfd);
        ::close(pidfd);  // a pidfd's close never blocks
      }
    } else if (c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        got.passed.emplace_back(fd);
      }
    }
  }
  if (got.sender) got.sender->process = writer_process;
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
