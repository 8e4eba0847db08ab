#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libzandorix/ipc/client.hpp"
#include "libzandorix/ipc/server/server.hpp"
#include "qem_common/log.hpp"
#include "ipc_group_db.hpp"
#include "macsys/peer_credentials.hpp"
#include "server_test_util.hpp"

namespace {

namespace asio = boost::asio;
using libzandorix::ipc::Connection;
using libzandorix::ipc::Data;
using libzandorix::ipc::ServerOptions;
using server_test::TempDir;

// Runs the server of `postfix` at a private path with the given trust decision,
// and `client` against it; stops the runtime when the client is done.
struct ServerRun {
  std::vector<std::pair<int, std::string>> authorised;  // (peer pid, postfix) asked
  std::optional<qem_common::Error> server_error;
};

ServerRun run_with(const std::string& postfix, const std::string& path,
                   std::function<bool(int)> decide, std::function<asio::awaitable<void>()> client,
                   std::optional<libzandorix::ipc::ConnectionLimits> limits = std::nullopt) {
  ServerRun run;
  asio::io_context io(1);
  ServerOptions options;
  options.socket_path = path;
  options.limits = limits;
  options.authorize = [&](const macsys::ConnectedPeer& peer, std::string_view p) {
    run.authorised.emplace_back(peer.pid, std::string(p));
    return decide(peer.pid);
  };
  asio::co_spawn(io, libzandorix::ipc::run_server(postfix, std::move(options)),
                 [&](std::exception_ptr, qem_common::Error error) { run.server_error = error; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client();
        io.stop();
      },
      asio::detached);
  io.run();
  return run;
}

// One SyncConfig read on a fresh connection: "answered", "closed", or the error.
asio::awaitable<std::string> ask(std::string path) {
  auto connection = co_await libzandorix::ipc::connect_path(path, 1000);
  if (!connection) co_return connection.error().message;
  // A named value, never a temporary, inside co_await: g++ 12 may destroy a
  // temporary of a co_await expression twice. Keep it even where it looks redundant.
  const Data request = Data::SyncConfig{};
  co_await connection->send(request);
  auto reply = co_await connection->next_timeout(1000);
  // A rejected peer sees the end of the stream, or a reset when its request was
  // still unread.
  if (!reply) co_return "closed";
  co_return (*reply && (*reply)->is<Data::SyncConfig>()) ? "answered" : "other";
}

TEST(IpcServerTest, ServiceScopedChannel_AuthorisesEveryPeerAndServesOnlyThePassed) {
  TempDir tmp;
  const std::string path = tmp.str("svc/ipc_service");
  std::vector<std::string> outcomes;
  int call = 0;
  auto run = run_with(
      "_service", path, [&](int) { return call++ % 2 == 1; },
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) outcomes.push_back(co_await ask(path));
      });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"closed", "answered", "closed", "answered"}));
  ASSERT_EQ(run.authorised.size(), 4u);
  for (const auto& [fd, postfix] : run.authorised) {
    EXPECT_EQ(postfix, "_service");
    EXPECT_GE(fd, 0);
  }
  EXPECT_FALSE(run.server_error);
}

TEST(IpcServerTest, PerUserChannel_ServesWithoutChecks) {
  TempDir tmp;
  const std::string path = tmp.str("user/ipc_x");
  std::vector<std::string> outcomes;
  auto run = run_with(
      "_x", path, [](int) { return false; },
      [&]() -> asio::awaitable<void> {
        outcomes.push_back(co_await ask(path));
        outcomes.push_back(co_await ask(path));
      });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"answered", "answered"}));
  EXPECT_TRUE(run.authorised.empty());
}

TEST(IpcServerTest, ListenerFailure_IsTheServersResult) {
  TempDir tmp;
  server_test::write_file(tmp.str("file"), "x");
  const std::string path = tmp.str("file/ipc_x");
  auto error = server_test::run<qem_common::Error>([&]() {
    ServerOptions options;
    options.socket_path = path;
    return libzandorix::ipc::run_server("_x", std::move(options));
  });
  EXPECT_TRUE(error.message.starts_with(
      "failed to open ipc parent dir (no-follow): postfix=_x, parent=" + tmp.str("file")))
      << error.message;
}

// One SyncConfig read against the real "_service" server with its own authoriser.
std::string ask_real_service() {
  TempDir tmp;
  const std::string path = tmp.str("svc/ipc_service");
  std::string outcome;
  asio::io_context io(1);
  ServerOptions options;
  options.socket_path = path;
  asio::co_spawn(io, libzandorix::ipc::run_server("_service", std::move(options)),
                 [](std::exception_ptr, qem_common::Error) {});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await ask(path);
        io.stop();
      },
      asio::detached);
  io.run();
  return outcome;
}

// No group of that name: even root running this very executable proves nothing,
// and the start says so.
TEST(IpcServerTest, RealAuthorisation_MissingGroupRefusesEveryPeer) {
  struct NoGroups final : macsys::UserDb {
    std::uint32_t real_uid() const override { return macsys::system_user_db().real_uid(); }
    std::uint32_t effective_uid() const override {
      return macsys::system_user_db().effective_uid();
    }
    macsys::Result<std::string> home_of(std::uint32_t uid) const override {
      return macsys::system_user_db().home_of(uid);
    }
    macsys::Result<std::string> name_of(std::uint32_t uid) const override {
      return macsys::system_user_db().name_of(uid);
    }
  } no_groups;
  macsys::ScopedUserDb scoped(no_groups);
  qem_common::log::Capture log;
  const std::string outcome = ask_real_service();
  EXPECT_EQ(outcome, "closed");
  EXPECT_TRUE(log.contains("The group 'zandorix' of the product's set-group-ID images does not "
                           "exist: every peer of ipc channel '_service' will be refused"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(log.contains("reason: the group 'zandorix' of the product's images does not exist"));
  }
}

TEST(IpcServerTest, RealAuthorisation_RootPeerRunningThisExecutable) {
  // This test program is both server and peer: same executable, uid of the
  // process (root in CI; otherwise the console owner must be us).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only uid 0 passes without a console owner";
  // Our own gid stands for the group of the product's images.
  test_support::IpcGroupDb group(static_cast<std::uint32_t>(::getegid()));
  const std::string outcome = ask_real_service();
  EXPECT_EQ(outcome, "answered");
}

}  // namespace

namespace {

// With no descriptor left, a pending connection keeps the listener readable:
// the loop must pause instead of spinning, log the failure once per window, and
// serve the connection once descriptors are free again.
// Not built under the sanitizers: their type check probes memory through a fresh
// pipe, which cannot be made while every descriptor is in use, and then reports a
// false "invalid vptr" inside the event loop. The ordinary build runs it.
#if !defined(__SANITIZE_ADDRESS__)
TEST(IpcServerAcceptTest, NoDescriptorLeft_PausesThrottlesAndRecovers) {
  TempDir tmp;
  const std::string path = tmp.str("user/ipc_x");
  qem_common::log::Capture log;
  asio::io_context io(1);
  ServerOptions options;
  options.socket_path = path;
  asio::co_spawn(io, libzandorix::ipc::run_server("_x", std::move(options)),
                 [](std::exception_ptr, qem_common::Error) {});
  // Let the server listen.
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(path));

  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  io.run_for(std::chrono::milliseconds(600));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  auto micros = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000L + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  EXPECT_LT(micros(after) - micros(before), 300'000L) << "the accept loop spins";
  EXPECT_EQ(log.count("Couldn't get client: Os { code: 24, kind: Uncategorized, message: \"Too "
                      "many open files\" }"),
            1u)
      << "one line per window";

  // Descriptors free again: the waiting peer is served.
  std::string outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await ask(path);
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(outcome, "answered");
  ::close(client);
}
#endif

}  // namespace

namespace {

// An authorised peer announcing a frame larger than any sync can need loses the
// connection at the header; the service never buffers the payload.
TEST(IpcServerFrameLimitTest, ServiceScopedFrameOverTheLimit_EndsTheConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only uid 0 passes without a console owner";
  test_support::IpcGroupDb group(static_cast<std::uint32_t>(::getegid()));
  TempDir tmp;
  const std::string path = tmp.str("svc/ipc_service");
  std::vector<std::string> outcomes;
  asio::io_context io(1);
  ServerOptions options;
  options.socket_path = path;
  asio::co_spawn(io, libzandorix::ipc::run_server("_service", std::move(options)),
                 [](std::exception_ptr, qem_common::Error) {});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const std::size_t announced :
             {libzandorix::ipc::kServiceFrameMaxBytes + 1, std::size_t{0x3FFFFFFF}}) {
          auto socket = co_await libzandorix::ipc::connect_socket(path, 1000);
          if (!socket) {
            outcomes.push_back("connect failed");
            continue;
          }
          const std::uint32_t header = static_cast<std::uint32_t>(announced << 2) | 3u;
          co_await asio::async_write(*socket, asio::buffer(&header, sizeof header),
                                     asio::as_tuple(asio::use_awaitable));
          char byte;
          asio::steady_timer timer(io, std::chrono::seconds(3));
          using namespace asio::experimental::awaitable_operators;
          auto got = co_await (socket->async_read_some(asio::buffer(&byte, 1),
                                                       asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
          const bool closed = got.index() == 0 && std::get<0>(std::get<0>(got));
          outcomes.push_back(closed ? "closed" : "still open");
        }
        outcomes.push_back(co_await ask(path));
        io.stop();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"closed", "closed", "answered"}));
}

}  // namespace

namespace {

// One uid holding its share of connections is refused more, with a throttled line,
// and is served again once one of its connections closes.
TEST(IpcServerTest, ConnectionsPerUid_AreCappedAndFreedAgain) {
  TempDir tmp;
  const std::string path = tmp.str("svc/ipc_service");
  qem_common::log::Capture log;
  std::vector<std::string> outcomes;
  auto run = run_with(
      "_service", path, [](int) { return true; },
      [&]() -> asio::awaitable<void> {
        std::vector<libzandorix::ipc::Connection> held;
        for (int i = 0; i < 2; ++i) {
          auto c = co_await libzandorix::ipc::connect_path(path, 1000);
          if (!c) co_return;
          // A round trip: the server has taken it in before the next connects.
          const Data request = Data::SyncConfig{};
          co_await c->send(request);
          auto reply = co_await c->next_timeout(5000);
          outcomes.push_back(reply && *reply ? "held" : "not held");
          held.push_back(std::move(*c));
        }
        outcomes.push_back(co_await ask(path));
        held.pop_back();
        // The freed place is given back when the server sees the close; ask until
        // it has (bounded).
        std::string again;
        for (int i = 0; i < 200 && again != "answered"; ++i) again = co_await ask(path);
        outcomes.push_back(again);
      },
      libzandorix::ipc::ConnectionLimits{4, 2});
  EXPECT_EQ(outcomes, (std::vector<std::string>{"held", "held", "closed", "answered"}));
  EXPECT_TRUE(log.contains("Rejected connection on protected service-scoped IPC channel: too many "
                           "open connections: postfix=_service, peer_uid=" +
                           std::to_string(::geteuid()) + ", open_for_uid=2, open=2, "
                           "limit_per_uid=2, limit=4"));
}

TEST(IpcServerTest, ConnectionLimits_LeaveTheReserveAndSplitPerUid) {
  using libzandorix::ipc::connection_limits;
  EXPECT_EQ(connection_limits(1024).total, (1024 - 32) / 2);
  EXPECT_EQ(connection_limits(1024).per_uid, (1024 - 32) / 4);
  EXPECT_EQ(connection_limits(64).total, 16u);
  EXPECT_EQ(connection_limits(64).per_uid, 8u);
  EXPECT_EQ(connection_limits(10).total, 2u);
  EXPECT_EQ(connection_limits(10).per_uid, 1u);
  EXPECT_EQ(connection_limits(~0ull).total, ((1u << 20) - 32) / 2);
}

}  // namespace
