/*
 * Drives connect_socket against real Unix sockets in a temporary directory and checks that
 * failures keep the system's text and kind. listen_at makes the listening end, and try_connect
 * runs the coroutine to its end and drops the connected socket. The address limit and the deadline
 * arithmetic are tested on their own.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "libzandorix/ipc/client.hpp"
#include "server_test_util.hpp"

namespace {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;
using libzandorix::ipc::connect_socket;
using server_test::TempDir;

// The caller closes the descriptor. Closing leaves the socket file on disk, which the refused case
// relies on.
int listen_at(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

qem_common::Result<void> try_connect(const std::string& path, std::uint64_t ms) {
  return server_test::run<qem_common::Result<void>>(
      [&]() -> asio::awaitable<qem_common::Result<void>> {
        auto socket = co_await connect_socket(path, ms);
        if (!socket) co_return std::unexpected(socket.error());
        co_return qem_common::Result<void>{};
      });
}

TEST(IpcClientTest, SocketAddress_PlatformLimits) {
  using libzandorix::ipc::make_socket_address;
  // The limit is stricter than the 108 bytes Linux offers: 103 characters and a closing zero fill
  // 104.
  EXPECT_TRUE(make_socket_address(std::string(103, 'a')));
  auto too_long = make_socket_address(std::string(104, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, qem_common::ErrorKind::InvalidInput);
  // The explicit length keeps the embedded zero, at which a C string would end early and name
  // "/tmp/a".
  EXPECT_FALSE(make_socket_address(std::string("/tmp/a\0b", 8)));
}

TEST(IpcClientTest, Connect_ErrorsOfTheSystem) {
  TempDir tmp;
  auto missing = try_connect(tmp.str("none"), 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind, qem_common::ErrorKind::NotFound);

  // A socket file nobody listens on any more.
  const int fd = listen_at(tmp.str("dead"), 1);
  ::close(fd);
  auto refused = try_connect(tmp.str("dead"), 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Connection refused (os error 111)");

  auto too_long = try_connect(tmp.str(std::string(120, 'x')), 1000);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "socket path must be shorter than 104 bytes");
}

TEST(IpcClientTest, Connect_ToAListener) {
  TempDir tmp;
  const int fd = listen_at(tmp.str("ipc"), 8);
  EXPECT_TRUE(try_connect(tmp.str("ipc"), 1000));
  ::close(fd);
}

TEST(IpcClientTest, Connect_ThatCannotCompleteEndsAtTheDeadline) {
  TempDir tmp;
  // A listener that never accepts, its queue full: a further connect waits.
  const int fd = listen_at(tmp.str("ipc"), 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so attempts beyond the full queue return at once instead of hanging the test.
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tmp.str("ipc").c_str());
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(c);
  }
  auto timed_out = try_connect(tmp.str("ipc"), 50);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "deadline has elapsed");
  EXPECT_EQ(timed_out.error().kind, qem_common::ErrorKind::TimedOut);
  for (int c : queued) ::close(c);
  ::close(fd);
}

TEST(IpcClientTest, Deadline_OverflowBecomesFarFuture) {
  const auto now = std::chrono::steady_clock::now();
  const auto far = libzandorix::ipc::deadline_after(std::numeric_limits<std::uint64_t>::max());
  // This many milliseconds do not fit a signed 64-bit count of nanoseconds, which ends near 292
  // years. A wrapped sum could land in the past, so the result must lie at least 29 years ahead.
  EXPECT_GT(far - now, std::chrono::hours(24 * 365 * 29));
  const auto near = libzandorix::ipc::deadline_after(1000);
  EXPECT_LT(near - now, std::chrono::seconds(2));
}

}  // namespace
