// The running code of a peer whose image is genuine: a preloaded library, a
// tracer or a user's file mapped for execution makes it someone else's program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libzandorix/ipc/auth.hpp"
#include "macsys/code_integrity.hpp"
#include "server_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using libzandorix::ipc::ipc_auth::CurrentExecutable;
using libzandorix::ipc::ipc_auth::executable_rejection;
using server_test::TempDir;

constexpr uid_t kOtherUid = 4321;
constexpr const char* kSleep = "/bin/sleep";
// A small system library that any program can preload harmlessly.
constexpr const char* kLibrary = "/lib/x86_64-linux-gnu/libutil.so.1";

// A process started by the test, stopped and reaped at the end.
class Peer {
 public:
  // Runs `exe 30` with `env`; with `traced` the child asks to be traced by the test
  // before it execs, and is left stopped at the exec.
  Peer(const std::string& exe, std::vector<std::string> env, bool traced = false) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
      const char* argv[] = {exe.c_str(), "30", nullptr};
      ::execve(exe.c_str(), const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (traced) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
      EXPECT_TRUE(WIFSTOPPED(status)) << "stopped at the exec";
    } else {
      wait_until_loaded();
    }
  }
  ~Peer() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  pid_t pid() const { return pid_; }

 private:
  // The dynamic loader maps the libraries after the exec; wait until the program
  // sleeps (its state leaves running).
  void wait_until_loaded() {
    for (int i = 0; i < 500; ++i) {
      std::string stat = server_test::read_file("/proc/" + std::to_string(pid_) + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return;
      ::usleep(2000);
    }
  }
  pid_t pid_ = -1;
};

class CodeIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service and this test run as root";
    exe_ = fs::canonical(tmp_.path()).string() + "/service";
    fs::copy_file(kSleep, exe_);
    ::chmod(exe_.c_str(), 0755);
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    current_ = CurrentExecutable{exe_, {static_cast<std::uint64_t>(st.st_dev),
                                        static_cast<std::uint64_t>(st.st_ino)}};
  }
  // A copy of kLibrary with the given owner and mode.
  std::string library(const std::string& name, uid_t owner, mode_t mode) {
    const std::string path = fs::canonical(tmp_.path()).string() + "/" + name;
    fs::copy_file(kLibrary, path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  TempDir tmp_;
  std::string exe_;
  CurrentExecutable current_;
};

TEST_F(CodeIntegrityTest, InstalledProgram_Passes) {
  Peer peer(exe_, {});
  auto checked = macsys::code_integrity().check(peer.pid());
  EXPECT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(executable_rejection("_service", peer.pid(), current_), std::nullopt);
  // A system library preloaded is still installed code.
  Peer preloaded(exe_, {std::string("LD_PRELOAD=") + kLibrary});
  EXPECT_TRUE(macsys::code_integrity().check(preloaded.pid()));
}

TEST_F(CodeIntegrityTest, PreloadedLibraryAUserCanWrite_IsRefused) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"evil-user.so", kOtherUid, 0755},
      {"evil-group-writable.so", 0, 0775},
      {"evil-world-writable.so", 0, 0757},
  };
  for (const auto& c : cases) {
    const std::string lib = library(c.name, c.owner, c.mode);
    Peer peer(exe_, {"LD_PRELOAD=" + lib});
    auto checked = macsys::code_integrity().check(peer.pid());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().message.find("'" + lib + "'"), std::string::npos)
        << checked.error().message;
    auto reason = executable_rejection("_service", peer.pid(), current_);
    ASSERT_TRUE(reason) << c.name;
    EXPECT_TRUE(reason->starts_with(
        "Peer process code is not as installed on ipc channel '_service': peer_pid=" +
        std::to_string(peer.pid()) + ", peer_exe='" + exe_ + "', reason: "))
        << *reason;
  }
}

TEST_F(CodeIntegrityTest, TracedProgram_IsRefused) {
  Peer peer(exe_, {}, /*traced=*/true);
  auto checked = macsys::code_integrity().check(peer.pid());
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message.find("it is being traced (thread " + std::to_string(peer.pid()) +
                                 ", tracer pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << checked.error().message;
  EXPECT_TRUE(executable_rejection("_service", peer.pid(), current_).has_value());
}

// Each check judges the process as it is at that check: a tracer that attaches
// after a process passed, and another process with a library a user can write,
// are refused however often the first one passed before.
TEST_F(CodeIntegrityTest, RepeatedChecks_StillSeeWhatChangedSince) {
  Peer peer(exe_, {});
  for (int i = 0; i < 3; ++i) {
    auto checked = macsys::code_integrity().check(peer.pid());
    ASSERT_TRUE(checked) << checked.error().message;
  }
  const std::string lib = library("evil-after.so", kOtherUid, 0755);
  Peer preloaded(exe_, {"LD_PRELOAD=" + lib});
  EXPECT_FALSE(macsys::code_integrity().check(preloaded.pid()));
  EXPECT_TRUE(macsys::code_integrity().check(peer.pid()));
  EXPECT_FALSE(macsys::code_integrity().check(preloaded.pid()));

  ASSERT_EQ(::ptrace(PTRACE_SEIZE, peer.pid(), nullptr, nullptr), 0);
  auto traced = macsys::code_integrity().check(peer.pid());
  ASSERT_FALSE(traced);
  EXPECT_NE(traced.error().message.find("it is being traced"), std::string::npos)
      << traced.error().message;
}

TEST_F(CodeIntegrityTest, ProgramThatIsGone_IsRefused) {
  pid_t gone;
  {
    Peer peer(exe_, {});
    gone = peer.pid();
  }
  EXPECT_FALSE(macsys::code_integrity().check(gone));
  EXPECT_FALSE(macsys::code_integrity().check(0));
}

// A stand-in of the check, as tests of the callers install it.
TEST(CodeIntegrityStandInTest, ScopedCheckIsInForceForItsScope) {
  struct Refuse final : macsys::CodeIntegrity {
    macsys::Result<void> check(std::int32_t) const override {
      return macsys::make_error(macsys::ErrorKind::PermissionDenied, "refused by the test");
    }
  } refuse;
  {
    macsys::ScopedCodeIntegrity scoped(refuse);
    EXPECT_EQ(macsys::code_integrity().check(::getpid()).error().message, "refused by the test");
  }
  EXPECT_EQ(&macsys::code_integrity(), &macsys::system_code_integrity());
}

}  // namespace
