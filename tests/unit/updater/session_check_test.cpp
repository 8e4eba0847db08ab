#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "fixture.hpp"
#include "ipc_group_db.hpp"
#include "libzandorix/updater/session_check.hpp"
#include "peer_async.hpp"
#include "peer_process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using libzandorix::updater::expected_peer_executable;
using libzandorix::updater::no_active_session;
using libzandorix::updater::no_active_session_async;
using namespace updater_test;

constexpr unsigned kNobody = 65534;
// The group of the product's set-group-ID images here (a number needs no entry).
constexpr unsigned kImageGid = 4242;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string socket_of(unsigned uid) { return "/tmp/Zandorix-" + std::to_string(uid) + "/ipc"; }

bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class SessionCheckTest : public SessionFakesTest {
 protected:
  void SetUp() override {
    SessionFakesTest::SetUp();
    if (HasFatalFailure()) return;
    group_.emplace(kImageGid);
    ASSERT_NE(peer::find_program({kSetpriv}), "") << "setpriv (util-linux) is missing";
    std::error_code ec;
    fs::remove_all("/Applications/Zandorix.app", ec);
    for (const char* d : {"/tmp/Zandorix-0", "/tmp/Zandorix-501", "/tmp/Zandorix-65534",
                          "/tmp/elsewhere"})
      fs::remove_all(d, ec);
  }
  void TearDown() override { processes_.clear(); }

  // Only the console owner has a session: {uid}.
  void sessions(std::vector<unsigned> uids) {
    std::string who;
    std::map<std::string, std::string> ids;
    for (const unsigned uid : uids) {
      if (uid == 0) continue;
      who += "u" + std::to_string(uid) + " console\n";
      ids["u" + std::to_string(uid)] = std::to_string(uid) + "\n";
    }
    users(who, ids, uids);
  }

  // This test program, copied to `exe`, serving the main IPC of `uid`; installed
  // as the product's images are (root, the images' group, mode 2755) unless not
  // `set_group`.
  void product_process(const std::string& exe, unsigned uid, const std::string& answer = "",
                       bool set_group = true) {
    fs::create_directories(fs::path(exe).parent_path());
    fs::permissions("/Applications", fs::perms(0755));
    fs::copy_file(self_exe(), exe, fs::copy_options::overwrite_existing);
    if (set_group) {
      ASSERT_EQ(::chown(exe.c_str(), 0, kImageGid), 0);
      ASSERT_EQ(::chmod(exe.c_str(), 02755), 0);
    } else {
      ::chmod(exe.c_str(), 0755);
    }
    // A set-group-ID process is not dumpable: the leak checker of a sanitizer build
    // cannot stop it, so it does not run in that one program.
    std::vector<std::string> argv = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", exe,
                                     kIpcServerArg};
    if (!answer.empty()) argv.push_back(answer);
    if (uid != 0)
      argv.insert(argv.begin(), {kSetpriv, "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(uid), "--clear-groups"});
    start(argv, socket_of(uid));
  }

  // The Python stranger at `socket` (as `uid`), answering `answer`.
  void stranger(const std::string& socket, const std::string& answer, unsigned uid = 0) {
    fs::create_directories(fs::path(socket).parent_path());
    fs::permissions(fs::path(socket).parent_path(), fs::perms::all);
    const std::string script = std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/updater/ipc_peer.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, socket, answer,
                                     record_of(socket)};
    if (uid != 0)
      argv.insert(argv.begin(), {kSetpriv, "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(uid), "--clear-groups"});
    write_fake_file(record_name(socket), "");
    ::chmod(record_of(socket).c_str(), 0666);
    // Waited for by its path, which appears once it listens: a probe would count
    // as a contact.
    start(argv, socket, false);
  }

  static std::string record_name(const std::string& socket) {
    std::string name = socket;
    for (char& c : name)
      if (c == '/') c = '_';
    return "record" + name;
  }
  static std::string record_of(const std::string& socket) {
    return std::string(kFakeState) + "/" + record_name(socket);
  }

  void start(const std::vector<std::string>& argv, const std::string& socket, bool probe = true) {
    auto p = std::make_unique<peer::Process>();
    const std::string log = std::string(kFakeState) + "/peer-" + std::to_string(processes_.size()) + ".log";
    ASSERT_TRUE(p->start(argv, log)) << argv[0];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (probe ? !accepts(socket) : !fs::exists(socket)) {
      ASSERT_TRUE(p->running()) << "peer ended: " << p->log();
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "peer never listened: " << p->log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    processes_.push_back(std::move(p));
  }

  // The stranger's record once `want` is there (it writes after the accept), or
  // what it holds after a grace period.
  static std::string record_after(const std::string& socket, const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string got;
    while ((got = fake_file(record_name(socket))) != want &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return got;
  }

  std::vector<std::unique_ptr<peer::Process>> processes_;
  std::optional<test_support::IpcGroupDb> group_;
};

TEST_F(SessionCheckTest, ExpectedPeerIsTheInstalledMainExecutable) {
  EXPECT_EQ(expected_peer_executable(), "/Applications/Zandorix.app/Contents/MacOS/Zandorix");
}

TEST_F(SessionCheckTest, InstalledProductOfTheLoginWindowIdle_True) {
  sessions({0});
  product_process(expected_peer_executable(), 0);
  EXPECT_TRUE(no_active_session());
  EXPECT_TRUE(peer::run_async([] { return no_active_session_async(); }));
}

TEST_F(SessionCheckTest, InstalledProductOfAnotherUserIdle_True) {
  sessions({kNobody});
  set_console_owner(kNobody);
  product_process(expected_peer_executable(), kNobody);
  EXPECT_TRUE(no_active_session());
}

// The installed file and the right uid, but an image without the group: the
// listener's effective gid does not prove the product's code.
TEST_F(SessionCheckTest, InstalledProductWithoutItsGroup_False) {
  sessions({0});
  product_process(expected_peer_executable(), 0, "", /*set_group=*/false);
  EXPECT_FALSE(no_active_session());
}

TEST_F(SessionCheckTest, NoProcessOnTheSocket_False) {
  sessions({0});
  EXPECT_FALSE(no_active_session());
}

TEST_F(SessionCheckTest, StrangerSpeakingTheProtocol_NeverAsked) {
  sessions({0});
  // Even with the installed file in place, a process running another image is not it.
  fs::create_directories("/Applications/Zandorix.app/Contents/MacOS");
  fs::copy_file(self_exe(), expected_peer_executable());
  stranger(socket_of(0), "true");
  EXPECT_FALSE(no_active_session());
  EXPECT_EQ(record_after(socket_of(0), "connected\n"), "connected\n") << "connected once and never asked";
}

TEST_F(SessionCheckTest, CopyOfTheProductElsewhere_False) {
  sessions({0});
  fs::create_directories("/Applications/Zandorix.app/Contents/MacOS");
  fs::copy_file(self_exe(), expected_peer_executable());
  product_process("/tmp/elsewhere/Zandorix", 0);
  EXPECT_FALSE(no_active_session());
}

TEST_F(SessionCheckTest, ProductRunningAsAnotherUid_False) {
  sessions({0});
  product_process(expected_peer_executable(), kNobody);
  // Root's socket leads to the process of another user.
  fs::create_symlink("/tmp/Zandorix-65534", "/tmp/Zandorix-0");
  EXPECT_FALSE(no_active_session());
}

TEST_F(SessionCheckTest, InstalledPathMissing_False) {
  sessions({0});
  product_process("/tmp/elsewhere/Zandorix", 0);
  EXPECT_FALSE(no_active_session());
}

TEST_F(SessionCheckTest, AnswersOtherThanIdleFromTheInstalledProduct_False) {
  for (const char* answer : {"false", "empty", "other", "silent", "close"}) {
    SCOPED_TRACE(answer);
    processes_.clear();
    std::error_code ec;
    fs::remove_all("/tmp/Zandorix-0", ec);
    sessions({0});
    product_process(expected_peer_executable(), 0, answer);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(no_active_session());
    // No reply: the wait ends at its 1000 ms limit, not later.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
  }
}

TEST_F(SessionCheckTest, BusyFirstUser_SecondNeverAsked) {
  sessions({0, 501});
  product_process(expected_peer_executable(), 0, "false");
  stranger(socket_of(501), "true");
  EXPECT_FALSE(no_active_session());
  EXPECT_EQ(record_after(socket_of(501), "connected\n"), "") << "the second user was contacted";
}

TEST_F(SessionCheckTest, IdleFirstUser_SecondAsked) {
  sessions({0, 501});
  product_process(expected_peer_executable(), 0);
  stranger(socket_of(501), "true");
  EXPECT_FALSE(no_active_session());
  EXPECT_EQ(record_after(socket_of(501), "connected\n"), "connected\n");
}

}  // namespace
