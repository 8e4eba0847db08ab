/*
 * Two small loopback TCP servers, each with a background thread that accepts connections and
 * answers with fixed text, an echo or both. A pipe wakes their poll calls at the end: the
 * destructor writes to it, joins the thread and only then closes the descriptors. The scripted
 * server handles one connection at a time and keeps its record under a mutex for the test's
 * thread; the echo server gives each connection its own thread.
 */
#include "peer_scripted.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace peer {

namespace {

// Listens on the loopback address of the family; `port` 0 picks one and returns it.
int listen_loopback(bool v6, std::uint16_t& port) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The IPv6-only option lets this socket bind the port number that an IPv4 socket already holds.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::listen(fd, 16);
  return fd;
}

// Waits for `fd` to be readable or the stop pipe to fire; false on stop.
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested first, so a stop wins when both are ready. Hang-ups and errors on fd also count as
    // readable, and the caller's next recv reports them.
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only a part: if 6000 of 10000 bytes go out, the next call starts at offset
    // 6000. MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that would end the test
    // program.
    const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void echo(int fd, int stop_fd) {
  char buf[8192];
  while (wait_readable(fd, stop_fd)) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    write_all(fd, std::string(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::string reply, After after, bool read_request)
    : reply_(std::move(reply)), after_(after), read_request_(read_request) {
  (void)!::pipe2(stop_pipe_, O_CLOEXEC);
  port_ = 0;
  listen_fd_ = listen_loopback(false, port_);
  // Started last, when the port is known and the socket listens, so the thread finds its members
  // ready.
  thread_ = std::thread([this] { serve(); });
}

// The byte is never read, so the pipe stays readable: it ends an inner echo or hold loop first and
// then the accept loop as well.
ScriptedPeer::~ScriptedPeer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// Returns a copy, so the caller can walk through it while the thread adds more.
std::vector<std::string> ScriptedPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int ScriptedPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void ScriptedPeer::serve() {
  while (wait_readable(listen_fd_, stop_pipe_[0])) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Counted before the request is read, so connections() can be ahead of requests().size()
      // while a client is still sending.
      ++connections_;
    }
    std::string request;
    bool ok = true;
    if (read_request_) {
      char c;
      // Reading single bytes stops exactly after the blank line; whatever follows it stays in the
      // socket for the echo or hold step.
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (!wait_readable(fd, stop_pipe_[0]) || ::recv(fd, &c, 1, 0) != 1) {
          ok = false;
          break;
        }
        request.push_back(c);
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Unfinished requests are recorded too, and an empty string when reading is off, so each
      // served connection adds one entry.
      requests_.push_back(request);
    }
    if (ok) {
      write_all(fd, reply_);
      if (after_ == After::Echo) echo(fd, stop_pipe_[0]);
      // Discards input until the client closes or the stop fires; later clients wait meanwhile.
      // With neither mode, the connection closes right after the reply.
      if (after_ == After::Hold) {
        char buf[256];
        while (wait_readable(fd, stop_pipe_[0]) && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
    }
    ::close(fd);
  }
}

EchoServer::EchoServer(std::string greeting) : greeting_(std::move(greeting)) {
  (void)!::pipe2(stop_pipe_, O_CLOEXEC);
  port_ = 0;
  listen_fd_ = listen_loopback(false, port_);
  // A copy, because listen_loopback writes the port back. If IPv6 fails, its descriptor is -1 and
  // IPv4 serves alone.
  std::uint16_t same = port_;
  listen6_fd_ = listen_loopback(true, same);
  thread_ = std::thread([this] { serve(); });
}

EchoServer::~EchoServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (listen6_fd_ >= 0) ::close(listen6_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void EchoServer::serve() {
  if (listen_fd_ < 0) return;
  std::vector<std::thread> workers;
  while (true) {
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}, {listen6_fd_, POLLIN, 0}};
    // The IPv6 entry stands last, so a count of 2 leaves it out.
    if (::poll(fds, listen6_fd_ >= 0 ? 3 : 2, -1) < 0) continue;
    if (fds[1].revents) break;
    // If both are ready, IPv4 goes first and the other is still readable in the next round.
    const int lfd = fds[0].revents ? listen_fd_ : listen6_fd_;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers.emplace_back([this, fd] {
      write_all(fd, greeting_);
      echo(fd, stop_pipe_[0]);
      ::close(fd);
    });
  }
  // Workers use the greeting and the stop pipe, so they must end before the destructor goes on to
  // close that pipe.
  for (auto& w : workers) w.join();
}

}  // namespace peer
