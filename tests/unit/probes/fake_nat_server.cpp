/*
 * Plays both ports of a rendezvous server on loopback, so that the NAT test can run without a
 * network. The constructor finds two neighbouring free ports and starts a thread on each. A thread
 * takes one connection at a time, reads one frame, records who called and answers by the script of
 * its port. The records are shared with the test under the mutex; the scripts are set before the
 * threads start and only read afterwards. The destructor wakes, joins and closes, in that order.
 */
#include "fake_nat_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "qem_common/bytes_codec.hpp"

namespace probes_test {

namespace {

using qem_common::rendezvous::RendezvousMessage;

// Port 0 lets the system choose. Returns -1 when the port cannot be bound or listened on, with the
// socket already closed.
int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With peer set, the port the client connected from; otherwise the socket's own, which is how a
// port chosen by the system becomes known.
std::uint16_t port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return ntohs(a.sin_port);
}

// Without MSG_NOSIGNAL a client that has already closed would end the whole test process with
// SIGPIPE.
void send_message(int fd, const RendezvousMessage& m) {
  auto bytes = m.write_to();
  qem_common::bytes_codec::BytesCodec codec;
  qem_common::bytes_codec::ByteBuffer out;
  (void)codec.encode(*bytes, out);
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// One frame, or nothing when the peer closed or 5 s passed.
std::optional<RendezvousMessage> read_message(int fd) {
  qem_common::bytes_codec::BytesCodec codec;
  qem_common::bytes_codec::ByteBuffer in;
  for (;;) {
    // Three outcomes: no result for a malformed frame, an empty one while bytes are missing, or a
    // frame. The buffer lives outside the loop, so a frame split over several reads is put
    // together.
    auto frame = codec.decode(in);
    if (!frame) return std::nullopt;
    if (*frame) {
      auto m = RendezvousMessage::merge_from((*frame)->span());
      if (!m) return std::nullopt;
      return std::move(*m);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    std::uint8_t buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

FakeNatServer::FakeNatServer(Script main, Script below)
    : scripts_{std::move(main), std::move(below)} {
  for (int attempt = 0; attempt < 100 && fds_[1] < 0; ++attempt) {
    fds_[0] = listen_on(0);
    port_ = port_of(fds_[0], false);
    // P-1 must not fall into the privileged range: the lowest P accepted is 1025, which gives
    // 1024.
    if (port_ > 1024) fds_[1] = listen_on(static_cast<std::uint16_t>(port_ - 1));
    // The lower port was taken, so P is given up too and the next attempt starts with a new pair.
    if (fds_[1] < 0) ::close(fds_[0]);
  }
  // Thrown before a thread exists; destroying a joinable thread would terminate the process.
  if (fds_[1] < 0) throw std::runtime_error("no free pair of ports");
  for (int which = 0; which < 2; ++which)
    threads_[which] = std::thread([this, which] { serve(which); });
}

FakeNatServer::~FakeNatServer() {
  // The flag is set before the shutdown that wakes accept. The descriptors are closed only after
  // the join, as a thread may use them until then.
  stop_ = true;
  for (int which = 0; which < 2; ++which) {
    ::shutdown(fds_[which], SHUT_RDWR);
    threads_[which].join();
    ::close(fds_[which]);
  }
}

std::vector<FakeNatServer::Seen> FakeNatServer::seen(int which) const {
  std::lock_guard lock(mutex_);
  return seen_[which];
}

void FakeNatServer::serve(int which) {
  while (!stop_) {
    const int c = ::accept4(fds_[which], nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    answer(which, c);
    ::close(c);
  }
}

void FakeNatServer::answer(int which, int fd) {
  const Script& script = scripts_[which];
  Seen seen{.source_port = port_of(fd, true), .serial = std::nullopt};
  auto request = read_message(fd);
  if (request && request->test_nat_request()) seen.serial = request->test_nat_request()->serial;
  {
    // Recorded before the reply goes out, so a client that has its answer finds its connection in
    // seen. A connection without a valid request is recorded too, with no serial.
    std::lock_guard lock(mutex_);
    seen_[which].push_back(seen);
  }
  if (!request || script.hang_up) return;
  for (int i = 0; i < script.key_exchanges_first; ++i) {
    RendezvousMessage kx;
    kx.set_key_exchange({.keys = {qem_common::rendezvous::Bytes(32, 7)},
                         .version = 0,
                         .signed_params = {},
                         .unknown_fields = {}});
    send_message(fd, kx);
  }
  RendezvousMessage reply;
  if (script.other_message) {
    reply.set_config_update(
        {.serial = 99, .rendezvous_servers = {"x.example"}, .unknown_fields = {}});
  } else {
    reply.set_test_nat_response(
        {.port = seen.source_port + script.port_offset, .cu = script.cu, .unknown_fields = {}});
  }
  send_message(fd, reply);
  // Wait for the client to close first, as a real server would.
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, 5000);
}

}  // namespace probes_test
