/*
 * Runs real child processes as peers and checks which of them the authorization of an IPC channel
 * accepts, first by uid and then by the image they run. BundleDir supplies copies of one program
 * under chosen names, Child runs them, and two local wrappers turn a pid into the ConnectedPeer
 * that the library takes. Refusals are read back from the returned reason or from a log capture.
 * The reject lines keep throttle state that outlives a single test, so tests that depend on a line
 * appearing install a ThrottleClock first. ConsoleTest covers where the console uid comes from.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "libzandorix/ipc/auth.hpp"
#include "macsys/console_owner.hpp"
#include "macsys/peer_credentials.hpp"
#include "macsys/process_path.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"
#include "server_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using libzandorix::ipc::ipc_auth::CurrentExecutable;
using libzandorix::ipc::ipc_auth::is_same_executable;
using libzandorix::ipc::ipc_auth::PeerFacts;
using server_test::Child;
using server_test::TempDir;

// The program the child peers run, as a copy or a link. Its argument is the number of seconds it
// stays alive: 30 outlasts a check, 0 makes a peer that is soon gone.
constexpr const char* kSleep = "/bin/sleep";

// The executable rule for a peer `pid` of this test's own uid and gid, which the
// code requirement of these tests accepts.
std::optional<std::string> executable_rejection(
    std::string_view postfix, std::optional<pid_t> pid,
    const qem_common::Result<CurrentExecutable>& current,
    const macsys::CodeRequirement& requirement = server_test::own_group_requirement()) {
  // Without a pid the peer stays default-constructed, which the rule reports as a pid it failed to
  // resolve.
  macsys::ConnectedPeer peer;
  if (pid) peer = server_test::peer_of(*pid);
  auto rejected =
      libzandorix::ipc::ipc_auth::executable_rejection(postfix, peer, current, requirement);
  // Only the text is kept, so that tests can compare a refusal with a plain string and an
  // acceptance with nullopt.
  return rejected ? std::optional<std::string>(rejected->text) : std::nullopt;
}

// The whole decision for a peer with the facts given (pid, uid, console user).
bool authorize_peer(
    std::string_view postfix, const PeerFacts& facts,
    const std::function<qem_common::Result<CurrentExecutable>()>& current,
    const macsys::CodeRequirement& requirement = server_test::own_group_requirement()) {
  macsys::ConnectedPeer peer;
  if (facts.pid) peer = server_test::peer_of(*facts.pid);
  // The child really runs under the uid of the test, so the uid from the facts replaces it here: a
  // test can present the process as user 501 without changing credentials. A missing uid becomes
  // 65534, which matches neither root nor a console uid used below.
  peer.uid = facts.uid.value_or(65534);
  return libzandorix::ipc::ipc_auth::authorize_peer(postfix, peer, facts.active_uid, current,
                                                    requirement);
}

// The file at `path` standing in for this process's executable.
CurrentExecutable current_at(const std::string& path) {
  // The identity of an image is its device and inode pair. The path is stored as given, so callers
  // pass a canonical one; otherwise it would not match the paths in the expected messages.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {path, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

// A folder that plays the application's MacOS folder: copies of one program under
// the names a test needs, each one runnable as a peer.
class BundleDir {
 public:
  // Returns the canonical path because the expected reasons quote it letter for letter, and a
  // temporary directory reached through a link would be reported under another name.
  std::string add(const std::string& name) {
    const std::string path = fs::canonical(tmp_.path()).string() + "/" + name;
    fs::copy_file(kSleep, path, fs::copy_options::overwrite_existing);
    // Replaces the copied mode with exactly 0700, which lets this uid run the file.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Only composes the name and creates nothing, for tests that put a link there themselves.
  std::string path(const std::string& name) const {
    return fs::canonical(tmp_.path()).string() + "/" + name;
  }

 private:
  TempDir tmp_;
};

TEST(IpcAuthTest, SameExecutable_ByComponentsOrByInode) {
  // Files a and b have equal contents but different inodes, so the a/b row shows that contents do
  // not count. The name "hard" shares the inode of a, and "soft" reaches it once the link is
  // followed.
  TempDir tmp;
  const std::string dir = fs::canonical(tmp.path()).string();
  server_test::write_file(dir + "/a", "x");
  server_test::write_file(dir + "/b", "x");
  ASSERT_EQ(::link((dir + "/a").c_str(), (dir + "/hard").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/a").c_str(), (dir + "/soft").c_str()), 0);
  // Where nothing exists on disk the comparison rests on components: "/no//such/./x/" loses its
  // empty and "." parts and equals "/no/such/x". If only one side exists, as in the last row, the
  // two differ.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/no/such/x", "/no//such/./x/", true},  // components alone, nothing on disk
      {"/no/such/x", "/no/such/y", false},    {"relative/x", "relative//x", true},
      {dir + "/a", dir + "/hard", true},      {dir + "/a", dir + "/soft", true},
      {dir + "/a", dir + "/b", false},        {dir + "/a", "/no/such/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_executable(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(IpcAuthTest, UidRule) {
  // Uid 0 passes with or without a console user. Any other uid has to equal the active one, so 501
  // is refused when root holds the console and also when nobody does. An unknown uid is refused
  // even though a console user is known.
  struct Case {
    std::optional<std::uint32_t> uid, active;
    bool allowed;
  } cases[] = {
      {0, std::nullopt, true},    {0, 501, true},
      {501, 501, true},           {501, 0, false},
      {501, std::nullopt, false}, {std::nullopt, 501, false},
      {502, 501, false},
  };
  for (const auto& c : cases) {
    // The pid is the same in each row, so the two uids alone account for the differing results.
    PeerFacts facts{.pid = 1, .uid = c.uid, .active_uid = c.active};
    EXPECT_EQ(libzandorix::ipc::ipc_auth::uid_allowed(facts), c.allowed)
        << c.uid.value_or(9999) << "/" << c.active.value_or(9999);
  }
}

TEST(IpcAuthTest, ExecutableRule_SiblingsOnServiceOnly) {
  BundleDir bundle;
  const auto current = current_at(bundle.add("service"));
  // Two rules meet here. The same executable is accepted on both channels; a sibling in the same
  // folder is accepted on "_service" if its whole name matches a product name regardless of case.
  // "Zandorix2" shows that a matching prefix is not enough.
  struct Case {
    const char* peer_name;
    const char* postfix;
    bool accepted;
  } cases[] = {
      {"service", "_service", true},  // this very executable
      {"service", "_uinput_1", true},
      {"Zandorix", "_service", true},  // the main executable beside it
      {"zANDORIX", "_service", true},
      {"SERVICE", "_service", true},
      {"SeRvIcE", "_service", true},
      {"Zandorix2", "_service", false},
      {"other", "_service", false},
      {"Zandorix", "_uinput_1", false},  // the sibling rule is for "_service" only
  };
  for (const auto& c : cases) {
    // The "service" rows run the current file itself and match by inode. "SERVICE" is a separate
    // copy with its own inode, so only the name rule can accept it.
    const std::string exe =
        c.peer_name == std::string("service") ? current.path : bundle.add(c.peer_name);
    Child peer({exe, "30"});
    auto reason = executable_rejection(c.postfix, peer.pid(), current);
    EXPECT_EQ(!reason.has_value(), c.accepted)
        << c.peer_name << " on " << c.postfix << ": " << reason.value_or("");
    if (!c.accepted) {
      // The whole text is compared, so the reason has to name the channel, the pid and both
      // canonical paths.
      EXPECT_EQ(*reason, "Peer executable path mismatch on ipc channel '" + std::string(c.postfix) +
                             "': peer_pid=" + std::to_string(peer.pid()) + ", peer_exe='" + exe +
                             "', current_exe='" + current.path + "'");
    }
  }
}

TEST(IpcAuthTest, ExecutableRule_BothNamesMustBeProductNames) {
  BundleDir bundle;
  // The peer carries a product name, but the current executable is called "helper", so the sibling
  // rule does not apply and the two different inodes decide.
  const auto current = current_at(bundle.add("helper"));
  Child peer({bundle.add("Zandorix"), "30"});
  EXPECT_TRUE(executable_rejection("_service", peer.pid(), current).has_value());
}

TEST(IpcAuthTest, ExecutableRule_FollowsTheApplicationName) {
  BundleDir bundle;
  const auto current = current_at(bundle.add("service"));
  Child peer({bundle.add("Custom"), "30"});
  EXPECT_TRUE(executable_rejection("_service", peer.pid(), current).has_value());
  // The same running peer was refused a moment ago, so the name must be read at each check and not
  // remembered from an earlier one.
  qem_common::config::set_app_name("Custom");
  EXPECT_FALSE(executable_rejection("_service", peer.pid(), current).has_value());
  // The application name is global to the process. Without this reset later tests that expect
  // "Zandorix" to be accepted would fail.
  qem_common::config::set_app_name(std::string(qem_common::config::kDefaultAppName));
}

TEST(IpcAuthTest, ExecutableRule_HardLinkToThisExecutableElsewhere) {
  BundleDir bundle;
  BundleDir elsewhere;
  const auto current = current_at(bundle.add("service"));
  const std::string linked = elsewhere.path("renamed");
  // A hard link needs both folders on one filesystem; link fails across two.
  ASSERT_EQ(::link(current.path.c_str(), linked.c_str()), 0);
  Child peer({linked, "30"});
  // The folder, the file name and the channel all rule out the sibling rule, so the shared inode
  // is the only ground for acceptance.
  EXPECT_FALSE(executable_rejection("_uinput_1", peer.pid(), current).has_value());
}

TEST(IpcAuthTest, ExecutableRule_Reasons) {
  BundleDir bundle;
  const auto current = current_at(bundle.add("service"));
  // The cases follow the stages of the check: no pid, no path for the pid, a path that does not
  // resolve, a resolved path with the wrong image, and last a current executable that is itself
  // unknown.
  EXPECT_EQ(executable_rejection("_service", std::nullopt, current),
            "Failed to resolve peer pid on ipc channel '_service'");

  // A process that is gone.
  pid_t gone = 0;
  {
    Child child({kSleep, "0"});
    gone = child.pid();
    // The pid is used only after the child has ended, so the lookup by pid has nothing left to
    // find.
    child.wait();
  }
  EXPECT_EQ(executable_rejection("_service", gone, current),
            "Failed to query peer process path from pid " + std::to_string(gone));

  // A peer whose executable was removed after it started: the path it was started
  // from, without the system's " (deleted)" mark, cannot be canonicalised.
  const std::string removed = bundle.add("Zandorix");
  Child peer({removed, "30"});
  // The unlink has to follow the start, as a removed file cannot be started. The running process
  // keeps the inode alive without a name.
  ASSERT_EQ(::unlink(removed.c_str()), 0);
  EXPECT_EQ(macsys::process_paths().executable_path(peer.pid()), removed);
  auto reason = executable_rejection("_service", peer.pid(), current);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "Failed to canonicalize peer executable path '" + removed +
                         "': No such file or directory (os error 2)");

  // Replaced in place (an update): the peer still runs the removed image, which is
  // not the file now at its path.
  bundle.add("Zandorix");
  // The new copy gets another inode because the running peer still holds the old one. The path
  // resolves again and bears an accepted name, yet the reason is now a mismatch and no longer a
  // failure to canonicalise.
  EXPECT_EQ(executable_rejection("_service", peer.pid(), current),
            "Peer executable path mismatch on ipc channel '_service': peer_pid=" +
                std::to_string(peer.pid()) + ", peer_exe='" + removed + "', current_exe='" +
                current.path + "'");

  Child other({bundle.add("other"), "30"});
  // This peer resolves without trouble, so the error about the current executable is what remains.
  // It comes back unchanged as the reason: not knowing one's own image means refusal.
  auto current_unknown = qem_common::Result<CurrentExecutable>(
      std::unexpected(qem_common::Error("Failed to resolve current executable path: x")));
  EXPECT_EQ(executable_rejection("_service", other.pid(), current_unknown),
            "Failed to resolve current executable path: x");
}

// A peer's owner removes the program it runs and puts a link to a trusted
// executable under its name: the reported path then resolves to the trusted file,
// but the image running is still the peer's own.
TEST(IpcAuthTest, ExecutableRule_PeerPathPointedAtATrustedFile_IsRefused) {
  BundleDir bundle;
  const auto current = current_at(bundle.add("service"));
  const std::string sibling = bundle.add("Zandorix");
  // The "_uinput_1" row leaves only the same-executable rule, while the sibling row aims at the
  // name rule. Each would accept if it looked at the file now found at the path instead of the
  // image the process runs.
  struct Case {
    std::string target;
    const char* how;  // "link" or "hardlink" in place of the removed program
    const char* postfix;
  } cases[] = {
      {current.path, "link", "_service"},
      {current.path, "link", "_uinput_1"},
      {sibling, "link", "_service"},
      {current.path, "hardlink", "_service"},
  };
  for (const auto& c : cases) {
    BundleDir home;
    const std::string own = home.add("x");
    Child peer({own, "30"});
    // The peer is already running, so its image survives the removal and the name becomes free for
    // the link.
    ASSERT_EQ(::unlink(own.c_str()), 0);
    if (c.how == std::string("link")) {
      ASSERT_EQ(::symlink(c.target.c_str(), own.c_str()), 0);
    } else {
      ASSERT_EQ(::link(c.target.c_str(), own.c_str()), 0);
    }
    auto reason = executable_rejection(c.postfix, peer.pid(), current);
    ASSERT_TRUE(reason) << c.target << " by " << c.how << " on " << c.postfix;
    // Only the head is compared, since the rest carries the pid and paths that change from row to
    // row.
    EXPECT_TRUE(reason->starts_with("Peer executable path mismatch on ipc channel '" +
                                    std::string(c.postfix) + "'"))
        << *reason;
  }
}

TEST(IpcAuthTest, CurrentExecutable_IsThisRunningImage) {
  auto current = libzandorix::ipc::ipc_auth::current_executable();
  ASSERT_TRUE(current) << current.error().message;
  // The path and the image in the record must describe one file: a stat of the path gives the same
  // device and inode, and so does the lookup by this process's own pid. Pid 0 yields no identity.
  EXPECT_EQ(current->path, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(current->image, current_at(current->path).image);
  EXPECT_EQ(macsys::process_paths().image_identity(::getpid()), current->image);
  EXPECT_FALSE(macsys::process_paths().image_identity(0));
}

TEST(IpcAuthTest, ExecutableNamedWithTheDeletedMark_KeepsItsName) {
  BundleDir bundle;
  // The file exists under this very name, so the ending belongs to it. Cutting the suffix on sight
  // would report "service", a file that is not there.
  const std::string odd = bundle.add("service (deleted)");
  Child peer({odd, "30"});
  EXPECT_EQ(macsys::process_paths().executable_path(peer.pid()), odd);
}

TEST(IpcAuthTest, CurrentExecutable_IsThisTestProgram) {
  auto current = libzandorix::ipc::ipc_auth::current_executable_path();
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(*current, fs::canonical("/proc/self/exe").string());
}

class ConsoleTest : public ::testing::Test {
 protected:
  // The console is the device at `path` for the rest of the test.
  void use_console(const std::string& path) {
    // The scope refers to the owner object, so it has to end before emplace destroys that object
    // and builds the next one in its place.
    scoped_.reset();
    owner_.emplace(path);
    scoped_.emplace(*owner_);
  }
  // Members are destroyed in reverse order: first the scope, then the owner it refers to, and last
  // the directory that holds the device file. Reordering them would leave the scope pointing at a
  // dead owner.
  TempDir tmp_;
  std::optional<macsys::ConsoleDeviceOwner> owner_;
  std::optional<macsys::ScopedConsoleOwner> scoped_;
};

TEST_F(ConsoleTest, OwnerOfTheConsoleDevice) {
  const std::string console = tmp_.str("console");
  server_test::write_file(console, "");
  use_console(console);
  EXPECT_EQ(macsys::console_owner_uid(), ::geteuid());
  if (::geteuid() == 0) {
    // The value -1 leaves the group as it is. The console is not installed again afterwards, so
    // the next check also shows that the owner is read at each call.
    ASSERT_EQ(::chown(console.c_str(), 4321, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(macsys::console_owner_uid(), 4321u);
  }
  use_console(tmp_.str("missing"));
  // A missing device gives no uid at all, and under the uid rule that leaves only root accepted.
  EXPECT_EQ(macsys::console_owner_uid(), std::nullopt);
}

TEST_F(ConsoleTest, SocketPeerFacts_AreReadFromTheConnection) {
  int fds[2];
  // Both ends belong to this process, so the peer seen from either end is the test itself, with a
  // pid and uid known in advance.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string console = tmp_.str("console");
  server_test::write_file(console, "");
  use_console(console);
  auto facts = libzandorix::ipc::ipc_auth::read_peer_facts(fds[0]);
  EXPECT_EQ(facts.pid, ::getpid());
  EXPECT_EQ(facts.uid, ::geteuid());
  EXPECT_EQ(facts.active_uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);

  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A fresh socket has no other end, so the lookup has to fail instead of giving some default pid.
  EXPECT_FALSE(macsys::peer_credentials().peer_pid(unconnected));
  ::close(unconnected);
}

// Time stands still until a test moves it, so the throttle windows can be checked without
// sleeping.
class FakeUptimeClock final : public qem_common::UptimeClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  void set(std::chrono::nanoseconds t) { now_ = t; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::nanoseconds now_{0};
};

// The rejection throttles on a clock of the test's, far past any tick an earlier
// test made on the system clock.
class ThrottleClock {
 public:
  ThrottleClock() {
    // Successive instances start 1, 3 and 5 hours ahead of the system clock. A test that moves its
    // clock by about an hour, say from +3h to a little over +4h, still ends before the next one
    // starts at +5h, so no window carries over.
    clock_.set(qem_common::system_uptime_clock().now() + std::chrono::hours(next_hours_));
    next_hours_ += 2;
    libzandorix::ipc::ipc_auth::set_reject_log_clock(&clock_);
  }
  // Takes the pointer back before clock_ is destroyed; a rejection logged later would otherwise
  // read a dead object.
  ~ThrottleClock() { libzandorix::ipc::ipc_auth::set_reject_log_clock(nullptr); }
  // The library holds the address of clock_, which a copy would not share, and destroying the copy
  // would uninstall the clock of the original.
  ThrottleClock(const ThrottleClock&) = delete;
  ThrottleClock& operator=(const ThrottleClock&) = delete;
  // Past the window of any earlier line.
  void next_window() { clock_.advance(std::chrono::minutes(1)); }
  FakeUptimeClock& clock() { return clock_; }

 private:
  FakeUptimeClock clock_;
  static inline int next_hours_ = 1;
};

TEST(IpcAuthDecisionTest, Rejections_AreLoggedWithTheirFacts) {
  ThrottleClock throttle;
  qem_common::log::Capture log;
  BundleDir bundle;
  const auto current = current_at(bundle.add("service"));
  auto current_exe = [&]() -> qem_common::Result<CurrentExecutable> { return current; };

  Child stranger({bundle.add("other"), "30"});
  // Uid 0 passes the uid rule even with no console user, so the refusal and its line come from the
  // executable.
  EXPECT_FALSE(authorize_peer("_service", PeerFacts{stranger.pid(), 0, std::nullopt}, current_exe));
  EXPECT_TRUE(log.contains(
      "Rejected unauthorized connection on protected service-scoped IPC channel due to "
      "executable mismatch: postfix=_service, peer_pid=Some(" +
      std::to_string(stranger.pid()) + "), err=Peer executable path mismatch on ipc channel"));

  // Without this step the second refusal would fall into the window of the first and write no
  // line.
  throttle.next_window();
  EXPECT_FALSE(authorize_peer("_service", PeerFacts{std::nullopt, 0, std::nullopt}, current_exe));
  EXPECT_TRUE(
      log.contains("peer_pid=None, err=Failed to resolve peer pid on ipc channel '_service'"));

  Child sibling({bundle.add("Zandorix"), "30"});
  bool asked = false;
  auto counting = [&]() -> qem_common::Result<CurrentExecutable> {
    asked = true;
    return current;
  };
  // Here the uid equals the console uid and the sibling name fits, so both stages pass. The flag
  // shows that the current executable was really asked for.
  EXPECT_TRUE(authorize_peer("_service", PeerFacts{sibling.pid(), 501, 501}, counting));
  EXPECT_TRUE(asked);
}

TEST(IpcAuthDecisionTest, UidRejection_NeverLooksAtTheExecutable) {
  qem_common::log::Capture log;
  bool asked = false;
  auto current_exe = [&]() -> qem_common::Result<CurrentExecutable> {
    asked = true;
    return CurrentExecutable{"/x", {}};
  };
  // User 501 with no console user fails the uid rule, so the callback must not run. No log line is
  // checked here, which is why this test needs no clock of its own.
  EXPECT_FALSE(authorize_peer("_uinput_7", PeerFacts{1, 501, std::nullopt}, current_exe));
  EXPECT_FALSE(asked);
}

TEST(IpcAuthDecisionTest, UidRejectionLine_IsThrottledWithItsCount) {
  ThrottleClock throttle;
  FakeUptimeClock& clock = throttle.clock();
  qem_common::log::Capture log;
  auto never = []() -> qem_common::Result<CurrentExecutable> {
    return CurrentExecutable{"/x", {}};
  };
  const PeerFacts stranger{1, 501, std::nullopt};
  const std::string line =
      "Rejected unauthorized connection on protected service-scoped IPC channel: "
      "postfix=_service, peer_uid=Some(501), active_uid=None";

  EXPECT_FALSE(authorize_peer("_service", stranger, never));
  EXPECT_EQ(log.count(line), 1u);
  log.clear();

  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(authorize_peer("_service", stranger, never));
  clock.advance(std::chrono::seconds(1));
  // Other uids, but the same throttle: this refusal is counted together with those of 501 and is
  // not given a line of its own.
  EXPECT_FALSE(authorize_peer("_service", PeerFacts{1, 502, 503}, never));
  EXPECT_EQ(log.records().size(), 0u) << "silent inside the window";

  // The clock is now 1 + 1 + 4 = 6 seconds past the first line, outside the window. The line
  // therefore carries 3: the two silent refusals and this one.
  clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(authorize_peer("_service", stranger, never));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, line + " (x3)");
  EXPECT_EQ(records[0].target, "libzandorix::ipc::ipc_auth");
  EXPECT_EQ(records[0].level, qem_common::log::Level::Warn);

  // The count starts afresh after each written line, so the next one stands for a single refusal.
  clock.advance(std::chrono::hours(1));
  log.clear();
  EXPECT_FALSE(authorize_peer("_service", stranger, never));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, line) << "a single rejection carries no count";
}

// A console user connecting in a loop with a foreign program: one line per window,
// with the count, like the uid line.
TEST(IpcAuthDecisionTest, ExecutableMismatchLine_IsThrottledWithItsCount) {
  ThrottleClock throttle;
  FakeUptimeClock& clock = throttle.clock();
  qem_common::log::Capture log;
  BundleDir bundle;
  const auto current = current_at(bundle.add("service"));
  auto current_exe = [&]() -> qem_common::Result<CurrentExecutable> { return current; };
  Child stranger({bundle.add("other"), "30"});
  const PeerFacts facts{stranger.pid(), 0, std::nullopt};
  const std::string head =
      "Rejected unauthorized connection on protected service-scoped IPC channel due to "
      "executable mismatch: postfix=_service, peer_pid=Some(" +
      std::to_string(stranger.pid()) + "), err=";

  EXPECT_FALSE(authorize_peer("_service", facts, current_exe));
  ASSERT_EQ(log.records().size(), 1u);
  // The reason ends in a quote, so a closing bracket could only come from a count.
  EXPECT_FALSE(log.records()[0].message.ends_with(")")) << "a single rejection carries no count";
  log.clear();
  // Fifty refusals over half a second, all within the window that the first line opened.
  for (int i = 0; i < 50; ++i) {
    clock.advance(std::chrono::milliseconds(10));
    EXPECT_FALSE(authorize_peer("_service", facts, current_exe));
  }
  EXPECT_EQ(log.records().size(), 0u) << "silent inside the window";
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(authorize_peer("_service", facts, current_exe));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.records()[0].message.starts_with(head)) << log.records()[0].message;
  // The count is the 50 silent refusals plus the one that wrote the line, at 5.5 seconds after the
  // first. The quote before it closes the current_exe path at the end of the reason.
  EXPECT_TRUE(log.records()[0].message.ends_with("' (x51)")) << log.records()[0].message;
}

}  // namespace
