// The writer of every read on a guarded connection, as the kernel stamps it: a
// process that connected and then exec'd, forked or handed the socket on cannot
// lend its identity to another.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "libzandorix/ipc/connection.hpp"
#include "macsys/closer.hpp"
#include "macsys/peer_credentials.hpp"
#include "qem_common/bytes_codec.hpp"
#include "server_test_util.hpp"

namespace {

namespace asio = boost::asio;
using libzandorix::ipc::Connection;
using libzandorix::ipc::Data;

std::string framed(std::string_view body) {
  qem_common::bytes_codec::BytesCodec codec;
  qem_common::bytes_codec::ByteBuffer out;
  EXPECT_TRUE(codec.encode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, out));
  return std::string(out.view());
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs `bytes` through a forked child that writes them on `fd` and exits.
void write_from_child(int fd, const std::string& bytes) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Sends `bytes` with `fds` passed along (SCM_RIGHTS); the result of sendmsg.
ssize_t send_with_descriptors(int socket, const std::string& bytes, std::span<const int> fds) {
  std::vector<char> control(CMSG_SPACE(fds.size_bytes()));
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size_bytes());
  std::memcpy(CMSG_DATA(c), fds.data(), fds.size_bytes());
  return ::sendmsg(socket, &msg, 0);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One end of a socket pair served as a guarded Connection; the test writes on the
// other end with raw calls, from this process or from children.
class SenderGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    theirs_ = fds[1];
    asio::local::stream_protocol::socket socket(io_);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    connection_.emplace(std::move(socket));
  }
  void TearDown() override {
    connection_.reset();
    if (theirs_ >= 0) ::close(theirs_);
  }

  void guard(std::function<bool(const macsys::SenderCredentials&)> allow) {
    auto guarded = connection_->guard_senders([this, allow](const macsys::SenderCredentials& s) {
      seen_.push_back(s);
      return allow(s);
    });
    ASSERT_TRUE(guarded) << guarded.error().message;
  }

  // The next message's variant name, or the error's text.
  std::string next() {
    return server_test::run<std::string>([this]() -> asio::awaitable<std::string> {
      auto got = co_await connection_->next();
      if (!got) co_return got.error().message;
      co_return *got ? std::string((*got)->name()) : std::string("<undecodable>");
    });
  }

  asio::io_context io_{1};
  std::optional<Connection> connection_;
  int theirs_ = -1;
  std::vector<macsys::SenderCredentials> seen_;
};

TEST_F(SenderGuardTest, EachFrameIsJudgedByTheProcessThatWroteIt) {
  const auto self = static_cast<std::int32_t>(::getpid());
  guard([self](const macsys::SenderCredentials& s) { return s.pid == self; });
  write_all(theirs_, framed(R"({"t":"SyncConfig"})"));
  EXPECT_EQ(next(), "SyncConfig");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].pid, self);
  EXPECT_EQ(seen_[0].uid, ::geteuid());

  // The same socket, written by a child: its own pid, whatever connected.
  write_from_child(theirs_, framed(R"({"t":"SyncConfig"})"));
  EXPECT_EQ(next(), libzandorix::ipc::kSenderRefused);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_NE(seen_[1].pid, self);
  EXPECT_EQ(next(), libzandorix::ipc::kResetByPeer) << "the connection stays ended";
}

TEST_F(SenderGuardTest, BytesWrittenBeforeTheGuard_HaveNoWriterAndEndTheConnection) {
  write_all(theirs_, framed(R"({"t":"SyncConfig"})"));
  guard([](const macsys::SenderCredentials&) { return true; });
  EXPECT_EQ(next(), libzandorix::ipc::kSenderUnknown);
}

TEST_F(SenderGuardTest, FrameWrittenByTwoProcesses_EndsTheConnection) {
  guard([](const macsys::SenderCredentials&) { return true; });
  const std::string frame = framed(R"({"t":"SyncConfig","c":null})");
  // Both halves from processes that pass on their own.
  write_all(theirs_, frame.substr(0, 5));
  write_from_child(theirs_, frame.substr(5));
  EXPECT_EQ(next(), libzandorix::ipc::kSenderMixed);
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(SenderGuardTest, FramesSplitAcrossReadsOfOneWriter_Pass) {
  guard([](const macsys::SenderCredentials&) { return true; });
  const std::string two = framed(R"({"t":"SyncConfig"})") + framed(R"({"t":"SyncConfig"})");
  write_all(theirs_, two.substr(0, 3));
  write_all(theirs_, two.substr(3));
  EXPECT_EQ(next(), "SyncConfig");
  EXPECT_EQ(next(), "SyncConfig");
}

TEST_F(SenderGuardTest, DescriptorsSentAlong_AreClosedNotKept) {
  guard([](const macsys::SenderCredentials&) { return true; });
  const std::size_t before = open_descriptors();
  const std::string frame = framed(R"({"t":"SyncConfig"})");
  int passed[3];
  for (int& fd : passed) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(send_with_descriptors(theirs_, frame, passed), static_cast<ssize_t>(frame.size()));
  for (int fd : passed) ::close(fd);
  EXPECT_EQ(next(), "SyncConfig");
  // Closed on a closer thread, never on the one reading.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (macsys::pending_background_closes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(open_descriptors(), before);
}

// The accepted process's own pidfd against the writer the kernel names: a child
// that inherited the socket is another process; the accepted process's bytes count
// even once it has exited and been reaped.
TEST_F(SenderGuardTest, OnlyTheAcceptedProcessCounts_EvenAfterItExited) {
  auto& credentials = macsys::peer_credentials();
  const auto self = server_test::peer_of(::getpid());
  ASSERT_TRUE(self.process.has_value());
  guard([&](const macsys::SenderCredentials& s) { return credentials.same_process(self, s); });
  write_all(theirs_, framed(R"({"t":"SyncConfig"})"));
  EXPECT_EQ(next(), "SyncConfig");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].process, self.process);
  write_from_child(theirs_, framed(R"({"t":"SyncConfig"})"));
  EXPECT_EQ(next(), libzandorix::ipc::kSenderRefused);
}

TEST_F(SenderGuardTest, AcceptedProcessThatWroteAndExited_KeepsItsFrames) {
  auto& credentials = macsys::peer_credentials();
  // The child is the accepted process: record it, let it write, exit and be reaped.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    const std::string frame = framed(R"({"t":"SyncConfig"})");
    ::_exit(::write(theirs_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())
                ? 0
                : 1);
  }
  const auto accepted = server_test::peer_of(child);
  guard([&](const macsys::SenderCredentials& s) { return credentials.same_process(accepted, s); });
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(credentials.alive(accepted));
  EXPECT_EQ(next(), "SyncConfig");
  ::close(go[0]);
  ::close(go[1]);
}

TEST_F(SenderGuardTest, FrameOverTheLimit_EndsTheConnectionBeforeItsPayload) {
  guard([](const macsys::SenderCredentials&) { return true; });
  connection_->set_max_frame_bytes(1024);
  // A header announcing 1 GiB, and nothing behind it.
  const std::uint32_t header = (0x3FFFFFFFu << 2) | 3u;
  write_all(theirs_, std::string_view(reinterpret_cast<const char*>(&header), 4));
  EXPECT_EQ(next(), qem_common::bytes_codec::kTooBigPacket);
}

}  // namespace

namespace {

// A TCP socket whose peer never reads, with unsent bytes and SO_LINGER {1, 600}:
// its last close waits up to ten minutes. Returns it; `peer` keeps the other end.
int lingering_socket(int& listener, int& peer) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> bytes(65536, 'x');
  for (int full = 0; full < 3;) {
    if (::send(c, bytes.data(), bytes.size(), MSG_DONTWAIT) < 0) {
      ++full;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      full = 0;
    }
  }
  const linger l{1, 600};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  return c;
}

// Where the kernel cannot refuse passed descriptors: one that lingers, passed and
// never read, is released when the connection closes, and that close must not
// hold up the thread that closes the connection.
TEST_F(SenderGuardTest, LingeringPassedSocket_ClosesAwayFromTheReader) {
  guard([](const macsys::SenderCredentials&) { return true; });
  int listener = -1, peer = -1;
  const int lingering = lingering_socket(listener, peer);
  ASSERT_GE(lingering, 0);
  const int passed[] = {lingering};
  ASSERT_EQ(send_with_descriptors(theirs_, std::string(1, '\0'), passed), 1);
  ::close(lingering);  // in flight: the connection's copy is the last
  ::close(theirs_);
  theirs_ = -1;

  // Ten minutes if the close happened here; a bounded wait for the hand-over.
  const auto begin = std::chrono::steady_clock::now();
  connection_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  EXPECT_GE(macsys::pending_background_closes(), 1u) << "held by a closer thread";

  // The peer's reset ends the wait on the closer thread.
  const linger now{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(peer);
  ::close(listener);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (macsys::pending_background_closes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(macsys::pending_background_closes(), 0u);
}

}  // namespace
