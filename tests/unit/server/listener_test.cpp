/*
 * Opens IPC listeners on real socket paths in temporary directories and checks the outcome in the
 * returned result, on disk and in the captured log. A test first lays out the channel directory,
 * or leaves it missing, then calls open_at, which runs the opening coroutine to its end before
 * handing anything back. After that, connectable tells whether a server still answers at the path.
 * The setup has to come first, because what already lies in the directory decides whether the
 * start succeeds, repairs something or fails.
 */
#include "libzandorix/ipc/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qem_common/log.hpp"
#include "server_test_util.hpp"

namespace {

namespace asio = boost::asio;
using libzandorix::ipc::Listener;
using libzandorix::ipc::open_listener_at;
using server_test::mode_of;
using server_test::TempDir;

// A socket file bound at `path` whose listener is gone (a server that died).
void make_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Binding creates the socket file, and closing the descriptor does not unlink it. The file
  // therefore stays behind with nobody listening, and a connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// True only while some process listens at the path, so a leftover file does not count. The kernel
// completes the connect from the listen backlog, which is why no accept has to run.
bool connectable(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Opens the listener on its own runtime; the runtime outlives the listener.
struct Opened {
  // Declared first so that it is destroyed last, since members are torn down in reverse order.
  asio::io_context io{1};
  // Empty until the coroutine finishes. In the tests `*opened->listener` unwraps the optional, and
  // the Result inside is what converts to true or false.
  std::optional<qem_common::Result<Listener>> listener;
};

std::unique_ptr<Opened> open_at(const std::string& postfix, const std::string& socket_path) {
  auto opened = std::make_unique<Opened>();
  auto* target = opened.get();
  asio::co_spawn(
      opened->io,
      [target, postfix, socket_path]() -> asio::awaitable<void> {
        // The raw pointer stays valid because open_at keeps ownership and does not return before
        // the run is over.
        target->listener.emplace(co_await open_listener_at(postfix, socket_path));
      },
      [](std::exception_ptr e) {
        // Rethrowing here carries an exception out of run() and into the test instead of losing
        // it.
        if (e) std::rethrow_exception(e);
      });
  opened->io.run();
  // A context that ran out of work counts as stopped, and restart makes it usable again for the
  // listener it serves.
  opened->io.restart();
  return opened;
}

class ListenerTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.str("chan"); }
  // With postfix "_x" this gives <tmp>/chan/ipc_x. The fixture does not create the directory, so a
  // test that needs one makes it with the mode it wants.
  std::string socket(const std::string& postfix) const { return dir() + "/ipc" + postfix; }
  TempDir tmp_;
  qem_common::log::Capture log_;
};

TEST_F(ListenerTest, FreshStart_SocketModePidFileAndAnnouncement) {
  struct Case {
    const char* postfix;
    unsigned dir_mode;
    unsigned socket_mode;
    const char* announcement;
  } cases[] = {
      {"_service", 0711, 0666, "Started protected ipc service server: postfix=_service"},
      {"_uinput_a", 0711, 0666, "Started ipc_uinput_a server at path: "},
      {"_x", 0700, 0600, "Started ipc_x server at path: "},
  };
  for (const auto& c : cases) {
    // A separate root for each case, as all of them use the name "chan" and a later one would
    // otherwise find an existing directory.
    TempDir tmp;
    const std::string path = tmp.str("chan") + "/ipc" + c.postfix;
    auto opened = open_at(c.postfix, path);
    ASSERT_TRUE(*opened->listener) << opened->listener->error().message;
    EXPECT_EQ(mode_of(tmp.str("chan")), c.dir_mode) << c.postfix;
    EXPECT_EQ(mode_of(path), c.socket_mode) << c.postfix;
    // The pid file stays private to its owner even where the socket itself is open to everyone.
    EXPECT_EQ(mode_of(path + ".pid"), 0600u) << c.postfix;
    EXPECT_EQ(server_test::read_file(path + ".pid"), std::to_string(::getpid()));
    EXPECT_TRUE(log_.contains(c.announcement)) << c.postfix;
    EXPECT_TRUE(connectable(path));
  }
}

TEST_F(ListenerTest, StaleSocketAndPidFile_AreReplaced) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  make_stale_socket(socket("_x"));
  // The recorded pid is ours, so the extra probe runs too; nobody answers either.
  server_test::write_file(socket("_x") + ".pid", std::to_string(::getpid()) + "\n");
  auto opened = open_at("_x", socket("_x"));
  ASSERT_TRUE(*opened->listener) << opened->listener->error().message;
  EXPECT_TRUE(connectable(socket("_x")));
  // The planted pid ended in a newline and this one does not, so equality also proves that the
  // file was written anew.
  EXPECT_EQ(server_test::read_file(socket("_x") + ".pid"), std::to_string(::getpid()));
}

TEST_F(ListenerTest, LiveServerOnOrdinaryChannel_StartFailsAndNothingIsRemoved) {
  auto first = open_at("_x", socket("_x"));
  ASSERT_TRUE(*first->listener);
  // Drops the first server's messages, so the match below can only come from the second start.
  log_.clear();
  auto second = open_at("_x", socket("_x"));
  ASSERT_FALSE(*second->listener);
  EXPECT_EQ(second->listener->error().kind, qem_common::ErrorKind::AddrInUse);
  EXPECT_TRUE(log_.contains("Failed to start ipc_x server at path " + socket("_x") +
                            ": Address already in use (os error 98)"));
  EXPECT_TRUE(connectable(socket("_x"))) << "the live server keeps its socket";
}

TEST_F(ListenerTest, NonEmptyDirectoryNamedLikeTheSocket_OnlyDebugLineThenBindFails) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(socket("_x").c_str(), 0700), 0);
  // The inner file makes the directory impossible to remove with a plain unlink or rmdir, so the
  // name stays occupied when bind is reached.
  server_test::write_file(socket("_x") + "/inner", "x");
  auto opened = open_at("_x", socket("_x"));
  ASSERT_FALSE(*opened->listener);
  EXPECT_TRUE(
      log_.contains("Failed to remove stale ipc socket via secure parent fd: postfix=_x, "
                    "err=failed to remove preexisting ipc parent dir entry by fd"));
}

TEST_F(ListenerTest, RepairedDirectory_IsScrubbedOfPlantedEntries) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  // A separate chmod is needed because the umask would cut bits from the mode given to mkdir.
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  TempDir outside;
  server_test::write_file(outside.str("victim"), "keep");
  // Somebody planted a link where the pid file goes.
  ASSERT_EQ(::symlink(outside.str("victim").c_str(), (socket("_service") + ".pid").c_str()), 0);
  auto opened = open_at("_service", socket("_service"));
  ASSERT_TRUE(*opened->listener) << opened->listener->error().message;
  EXPECT_EQ(mode_of(dir()), 0711u);
  // Writing the pid through the planted link would have overwritten this file, so "keep" shows
  // that the link was not followed.
  EXPECT_EQ(server_test::read_file(outside.str("victim")), "keep");
  EXPECT_EQ(server_test::read_file(socket("_service") + ".pid"), std::to_string(::getpid()));
}

TEST_F(ListenerTest, ScrubThatCannotRemoveAnEntry_FailsTheStart) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  // Differs from the 0711 that a "_service" directory ends up with, which brings on the repair and
  // its scrub.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((socket("_service") + ".pid").c_str(), 0700), 0);
  server_test::write_file(socket("_service") + ".pid/inner", "x");
  auto opened = open_at("_service", socket("_service"));
  ASSERT_FALSE(*opened->listener);
  // Unlike a leftover at the socket path, which is only logged before bind fails, an entry that
  // the scrub cannot remove is itself the reported error.
  EXPECT_TRUE(opened->listener->error().message.starts_with(
      "failed to remove preexisting ipc parent dir entry by fd: parent=" + dir() +
      ", entry=ipc_service.pid"))
      << opened->listener->error().message;
}

TEST_F(ListenerTest, PidFileOfAnotherOwner_WarnsAndServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the pid file to another uid";
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  const std::string pid_path = socket("_x") + ".pid";
  server_test::write_file(pid_path, "1");
  // A group of -1 leaves the group unchanged, so only the owner differs.
  ASSERT_EQ(::chown(pid_path.c_str(), 501, static_cast<gid_t>(-1)), 0);
  auto opened = open_at("_x", socket("_x"));
  ASSERT_TRUE(*opened->listener) << opened->listener->error().message;
  // The expected uid is 0 because the test got past the root check. The mismatch costs only the
  // pid file, and the socket is still served.
  EXPECT_TRUE(log_.contains("Failed to write pid file for postfix '_x', path='" + pid_path +
                            "', err=pid file owner mismatch: expected uid 0, got 501 for '" +
                            pid_path + "'"));
  EXPECT_TRUE(connectable(socket("_x")));
}

TEST_F(ListenerTest, PathOfPlatformLimit_IsRefusedAtBind) {
  // The directory part is short enough for Linux but the whole path reaches 104 bytes.
  std::string long_dir = tmp_.str("d");
  ASSERT_EQ(::mkdir(long_dir.c_str(), 0700), 0);
  std::string path = long_dir + "/ipc";
  // Pads to exactly 104 bytes: a 20-byte directory plus "/ipc" makes 24, so 80 letters follow, and
  // those 80 letters become the postfix.
  path += std::string(104 - path.size(), 'x');
  ASSERT_EQ(path.size(), 104u);
  const std::string postfix = path.substr(long_dir.size() + 4);
  auto opened = open_at(postfix, path);
  ASSERT_FALSE(*opened->listener);
  // The limit is applied on Linux too, although sun_path has 108 bytes there. The longest accepted
  // path is thus 103 bytes.
  EXPECT_EQ(opened->listener->error().message, "socket path must be shorter than 104 bytes");
  EXPECT_TRUE(log_.contains("Failed to start ipc" + postfix + " server at path " + path + ": "));
}

TEST_F(ListenerTest, PathWithoutParent_IsInvalid) {
  // The root has no parent directory that could hold a socket, so the path itself is rejected.
  auto opened = open_at("_x", "/");
  ASSERT_FALSE(*opened->listener);
  EXPECT_EQ(opened->listener->error().message, "invalid ipc path: /");
}

}  // namespace
