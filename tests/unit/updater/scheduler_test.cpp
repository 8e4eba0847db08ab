/*
 * Drives the update scheduler with hooks that record and answer instead of sleeping, asking a
 * server or installing. Recorder holds the scripted answers and ends the scheduler's loop by
 * returning false from a sleep, while Capture collects the log lines that many tests compare. The
 * failure marker, the lock file and the stale directories are real files in the private namespace.
 * Some tests run one cycle through cycle(), others the whole run_scheduler or a single step of it.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "fixture.hpp"
#include "libzandorix/common/version_check.hpp"
#include "libzandorix/updater/scheduler.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"
#include "temp_dir.hpp"

// The lock file's mode in the instant between its creation and the scheduler's
// fchmod: this program's fchmod stands in front of the C library's and notes the
// mode the file already has, then makes the call.
namespace {
// Stays empty as long as no fchmod has reached the lock file.
std::optional<mode_t> g_lock_mode_before_fchmod;
}  // namespace

// A definition in the program itself is chosen over the one in the shared C library, so calls from
// the scheduler land here. Device and inode tell whether the descriptor is the lock file, and
// lstat keeps a link at that path from counting as its target.
extern "C" int fchmod(int fd, mode_t mode) {
  struct stat st {}, lock {};
  if (::fstat(fd, &st) == 0 && ::lstat(libzandorix::updater::kUpdateLockPath, &lock) == 0 &&
      st.st_dev == lock.st_dev && st.st_ino == lock.st_ino)
    g_lock_mode_before_fchmod = st.st_mode & 07777;
  // Goes straight to the kernel, as calling fchmod by name would re-enter this function. syscall
  // returns -1 and sets errno just as the library call does.
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace libzandorix::updater;
using qem_common::log::Capture;
using qem_common::log::Level;

// Hooks that record what the scheduler asks and stop it after `sleeps_left` sleeps.
struct Recorder {
  std::vector<std::chrono::nanoseconds> sleeps;
  int sleeps_left = 100;
  bool idle = true;
  qem_common::Result<void> check;
  std::string offered;  // software_update_url after the check
  qem_common::Result<void> install;
  std::vector<std::string> installs;
  int session_checks = 0;

  // The hooks point back to this object, so it must outlive them. Changes to its fields take
  // effect even in hooks already handed out.
  SchedulerHooks hooks() {
    SchedulerHooks h;
    h.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      // The sleep that brings the count to 0 is recorded but answers false. With 3, the first two
      // sleeps let the scheduler go on and the third stops it.
      return --sleeps_left > 0;
    };
    h.no_active_session = [this] {
      ++session_checks;
      return idle;
    };
    h.check_software_update = [this]() -> qem_common::Result<void> {
      // The result carries no URL: the offer reaches the scheduler through the shared setting, and
      // only when the check succeeded.
      if (check) libzandorix::common::set_software_update_url(offered);
      return check;
    };
    h.download_and_install_update = [this](const std::string& url) {
      installs.push_back(url);
      return install;
    };
    return h;
  }
};

// Keeps the scheduler's own lines, so messages logged by other parts do not shift the positions
// that tests compare.
std::vector<std::string> lines(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == "libzandorix::updater") out.push_back(r.message);
  return out;
}

// Gives the level of the first record with exactly this text. Off stands for not found, so a
// missing line fails a comparison with Warn or Error.
Level level_of(const Capture& capture, std::string_view text) {
  for (const auto& r : capture.records())
    if (r.message == text) return r.level;
  return Level::Off;
}

void set_mtime(const std::string& path, std::chrono::system_clock::time_point t) {
  // Nanoseconds are split into whole seconds and a rest, 1.5 s giving 1 and 500,000,000, because a
  // marker age of 600.5 s needs the fraction. AT_SYMLINK_NOFOLLOW dates a link itself rather than
  // its target.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                             {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class SchedulerTest : public updater_test::NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    std::error_code ec;
    fs::remove(kFailureMarkerPath, ec);
    fs::remove(kUpdateLockPath, ec);
    // Opens every gate for a cycle: the stock name, the option at "Y" and no offer left from
    // before. A test then closes just the gate it is about.
    qem_common::config::set_app_name("Zandorix");
    qem_common::config::Config2::set_option(kAllowAutoUpdateOption, "Y");
    libzandorix::common::set_software_update_url("");
    rec_.check = {};
    rec_.install = {};
  }
  void TearDown() override {
    // Name and option are global to the process, so they are put back for the tests that follow.
    qem_common::config::set_app_name("Zandorix");
    qem_common::config::Config2::set_option(kAllowAutoUpdateOption, "");
  }

  CycleEnd cycle() { return detail::run_cycle(rec_.hooks()); }

  Recorder rec_;
  Capture capture_;
};

TEST_F(SchedulerTest, WaitsByTheEndOfTheCycle) {
  EXPECT_EQ(wait_after(CycleEnd::Busy), 600s);
  EXPECT_EQ(wait_after(CycleEnd::NothingToDo), 86400s);
  EXPECT_EQ(wait_after(CycleEnd::InstallerStarted), 1800s);
  EXPECT_EQ(wait_after(CycleEnd::Error), 1800s);
}

TEST_F(SchedulerTest, StartWithoutMarker_DelayThenCycles) {
  // Three sleeps make two cycles: the 30 s start delay, a cycle, a day's wait, a second cycle, and
  // the wait that ends the loop.
  rec_.sleeps_left = 3;
  rec_.offered = "";
  run_scheduler(rec_.hooks());
  EXPECT_EQ(rec_.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 86400s, 86400s}));
  const auto got = lines(capture_);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "[root-update] Auto-update scheduler thread started.");
  EXPECT_EQ(got[1], "[root-update] Running scheduled update check...");
  for (const auto& l : got) EXPECT_EQ(l.find("Previous update"), std::string::npos) << l;
}

TEST_F(SchedulerTest, MarkerBackoff_Table) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;  // before now; negative: in the future
    std::optional<std::chrono::nanoseconds> sleep;
    const char* retry_line;
  };
  // The wait is what remains of 1800 s: 1800 - 600.5 = 1199.5, logged as 1199 with the fraction
  // cut. From 1800 s on nothing remains and no sleep takes place. A marker dated in the future
  // waits the plain 1800 s, not 1800 + 3600.
  const std::vector<Case> cases = {
      {"600.5 s old", 600500ms, 1199500ms,
       "[root-update] Previous update failed; retrying in 1199 seconds."},
      {"1800 s old", 1800s, std::nullopt, nullptr},
      {"a day old", 86400s, std::nullopt, nullptr},
      {"in the future", -3600s, 1800s,
       "[root-update] Previous update failed; retrying in 1800 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines and sleeps of the previous row would otherwise satisfy or spoil the checks of this
    // one.
    capture_.clear();
    rec_.sleeps.clear();
    test_support::write_file(kFailureMarkerPath, "");
    set_mtime(kFailureMarkerPath, std::chrono::system_clock::now() -
                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age));
    ASSERT_TRUE(detail::failure_backoff(rec_.hooks()));
    if (c.sleep) {
      ASSERT_EQ(rec_.sleeps.size(), 1u);
      // The clock runs on between dating the marker and reading it, so the sleep comes out
      // slightly short. The half second in 600.5 gives the logged 1199 the same kind of room.
      EXPECT_NEAR(std::chrono::duration<double>(rec_.sleeps[0]).count(),
                  std::chrono::duration<double>(*c.sleep).count(), 0.4);
      EXPECT_TRUE(capture_.contains(c.retry_line)) << c.retry_line;
    } else {
      EXPECT_TRUE(rec_.sleeps.empty());
      EXPECT_FALSE(capture_.contains("retrying in"));
    }
    EXPECT_FALSE(fs::exists(kFailureMarkerPath));
    EXPECT_EQ(lines(capture_).back(), "[root-update] Previous update retry interval elapsed.");
  }
}

TEST_F(SchedulerTest, MarkerThatCannotBeDeleted_WarnsAndGoesOn) {
  // A directory at the marker's path cannot be unlinked as a file, not even by root. Its time is
  // set after "x" is created, since adding an entry renews the directory's mtime; an hour of age
  // means there is nothing left to wait for.
  fs::create_directories(std::string(kFailureMarkerPath) + "/x");
  set_mtime(kFailureMarkerPath, std::chrono::system_clock::now() - 3600s);
  EXPECT_TRUE(detail::failure_backoff(rec_.hooks()));
  const std::string want = "[root-update] Failed to clear failure marker: Is a directory (os error 21)";
  EXPECT_TRUE(capture_.contains(want));
  EXPECT_EQ(level_of(capture_, want), Level::Warn);
  // The plain fs::remove in SetUp cannot delete a directory with content, so it would stay for the
  // next test.
  fs::remove_all(kFailureMarkerPath);
}

TEST_F(SchedulerTest, BusySession_LockUntouched) {
  rec_.idle = false;
  EXPECT_EQ(cycle(), CycleEnd::Busy);
  EXPECT_TRUE(capture_.contains("[root-update] Active session in progress, retrying in 10 min."));
  // Shows that the session check comes before the lock is created.
  EXPECT_FALSE(fs::exists(kUpdateLockPath));
}

TEST_F(SchedulerTest, AutoUpdateOptionMustBeExactlyY) {
  for (const char* value : {"", "y", "Yes", "N", " Y"}) {
    SCOPED_TRACE(value);
    // Without this the message logged for the first value would pass for all the others.
    capture_.clear();
    qem_common::config::Config2::set_option(kAllowAutoUpdateOption, value);
    EXPECT_EQ(cycle(), CycleEnd::NothingToDo);
    EXPECT_TRUE(capture_.contains("[root-update] Auto update is disabled, skipping."));
  }
  EXPECT_TRUE(rec_.installs.empty());
}

TEST_F(SchedulerTest, CustomClient_Skips) {
  // Differs from the stock name only in its first letter, so the comparison is case-sensitive.
  qem_common::config::set_app_name("zandorix");
  EXPECT_EQ(cycle(), CycleEnd::NothingToDo);
  EXPECT_TRUE(capture_.contains("[root-update] Custom client detected, skipping stock update."));
}

TEST_F(SchedulerTest, VersionCheckOutcomes) {
  rec_.offered = "";
  EXPECT_EQ(cycle(), CycleEnd::NothingToDo);
  EXPECT_TRUE(capture_.contains("[root-update] No update available."));

  rec_.check = qem_common::make_error("connection refused");
  EXPECT_EQ(cycle(), CycleEnd::Error);
  // The prefix appears twice because the cycle's own line wraps an error that already carries one.
  const std::string failed =
      "[root-update] Update check failed: [root-update] Failed to check for software update: "
      "connection refused";
  EXPECT_TRUE(capture_.contains(failed));
  EXPECT_EQ(level_of(capture_, failed), Level::Error);

  rec_.check = {};
  rec_.offered = "https://example.invalid/zandorix/zandorix/releases/tag/1.5.1";
  EXPECT_EQ(cycle(), CycleEnd::InstallerStarted);
  // A single entry also shows that the two cycles before, one without an offer and one with a
  // failed check, called no installer.
  EXPECT_EQ(rec_.installs, std::vector<std::string>{rec_.offered});

  rec_.install = qem_common::make_error("[root-update] URL failed allowlist check: x");
  EXPECT_EQ(cycle(), CycleEnd::Error);
  EXPECT_TRUE(capture_.contains(
      "[root-update] Update check failed: [root-update] URL failed allowlist check: x"));
}

TEST_F(SchedulerTest, EveryEndWaitsItsOwnTime) {
  // Two sleeps are the start delay and the wait after the first cycle, so the last one recorded
  // belongs to that cycle's end.
  rec_.sleeps_left = 2;
  rec_.idle = false;
  run_scheduler(rec_.hooks());
  EXPECT_EQ(rec_.sleeps.back(), std::chrono::nanoseconds(600s));

  // A fresh recorder drops the sleeps of the first run and makes the session idle again.
  rec_ = Recorder{};
  rec_.sleeps_left = 2;
  rec_.offered = "https://x/y";
  run_scheduler(rec_.hooks());
  EXPECT_EQ(rec_.sleeps.back(), std::chrono::nanoseconds(1800s)) << "installer started";
}

TEST_F(SchedulerTest, UpdateLock) {
  // A file of 0644 is made 0600 and used; the lock is free again after the cycle.
  test_support::write_file(kUpdateLockPath, "");
  ::chmod(kUpdateLockPath, 0644);
  EXPECT_EQ(cycle(), CycleEnd::NothingToDo);
  struct stat st {};
  ASSERT_EQ(::stat(kUpdateLockPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    // flock locks belong to the open file, not to the process, so this second open conflicts with
    // the cycle's own even inside one program. Getting the lock shows the earlier cycle let go of
    // it; keeping it makes the next cycle fail.
    const int fd = ::open(kUpdateLockPath, O_RDWR);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "released at the end of the cycle";
    EXPECT_EQ(cycle(), CycleEnd::Error);
    EXPECT_TRUE(capture_.contains(
        "[root-update] Update check failed: [root-update] another update is already running"));
    ::close(fd);
  }

  // The file is still a regular one with mode 0600, so only its owner can cause the refusal.
  ASSERT_EQ(::chown(kUpdateLockPath, 501, 0), 0);
  EXPECT_EQ(cycle(), CycleEnd::Error);
  EXPECT_TRUE(capture_.contains(
      "[root-update] Update check failed: [root-update] update lock is not a root-owned regular file"));

  fs::remove(kUpdateLockPath);
  // The target is an ordinary file owned by root, so the refusal is due to the link itself. Error
  // 40 is what Linux gives when a link is opened with O_NOFOLLOW.
  const auto target = std::string("/var/run/target.lock");
  test_support::write_file(target, "");
  fs::create_symlink(target, kUpdateLockPath);
  capture_.clear();
  EXPECT_EQ(cycle(), CycleEnd::Error);
  EXPECT_TRUE(capture_.contains(
      "[root-update] Update check failed: Too many levels of symbolic links (os error 40)"));
  EXPECT_TRUE(rec_.installs.empty());
}

// Made by the cycle under the most permissive umask, the lock file is never open to
// anyone else, not even for the instant before its mode is set: a descriptor got
// then would hold the lock for the rest of the boot.
TEST_F(SchedulerTest, UpdateLockCreated_NoOtherUserCanEverOpenIt) {
  // Earlier tests in the same process may have left a mode here.
  g_lock_mode_before_fchmod.reset();
  // With a mask of 0 the file gets exactly the mode asked for at creation; a strict mask would
  // hide a request that is too wide. The mask is global to the process, so it is restored before
  // the assertions.
  const mode_t old_mask = ::umask(0);
  const CycleEnd end = cycle();
  ::umask(old_mask);
  EXPECT_EQ(end, CycleEnd::NothingToDo);
  ASSERT_TRUE(g_lock_mode_before_fchmod) << "the cycle set no mode on the lock file";
  // Compared as octal text so that a failure reads as "0644" against "0600" rather than as decimal
  // numbers.
  EXPECT_EQ(fmt::format("{:04o}", *g_lock_mode_before_fchmod), "0600") << "mode as created";
  struct stat st {};
  ASSERT_EQ(::stat(kUpdateLockPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(SchedulerTest, StaleCleanup) {
  // Taken once, so all ages are measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  struct Entry {
    std::string name;
    unsigned mode;
    unsigned uid;
    std::chrono::seconds age;
    bool removed;
  };
  // The first two rows meet every condition. Each of the others departs from them in one respect:
  // age, mode, owner, a time in the future, or a name that does not match. The ages of 29 and 31
  // minutes put the limit between them.
  const std::vector<Entry> entries = {
      {".zandorixdownload-a1b2c3", 0700, 0, 31min, true},
      {".zandorixupdate-root-a1b2c3", 0700, 0, 31min, true},
      {".zandorixdownload-young", 0700, 0, 29min, false},
      {".zandorixdownload-open", 0755, 0, 31min, false},
      {".zandorixdownload-user", 0700, 501, 31min, false},
      {".zandorixdownload-future", 0700, 0, -3600s, false},
      {".zandorixupdate-a1b2c3", 0700, 0, 31min, false},
      {"zandorixdownload-a1b2c3", 0700, 0, 31min, false},
  };
  for (const auto& e : entries) {
    const std::string p = "/tmp/" + e.name;
    // The nested folder and file mean that a stale directory must be removed with its content.
    fs::create_directories(p + "/inner");
    test_support::write_file(p + "/inner/file", "x");
    ::chmod(p.c_str(), e.mode);
    ASSERT_EQ(::chown(p.c_str(), e.uid, 0), 0);
    // Dated last, because creating entries inside the directory renews its mtime.
    set_mtime(p, now - e.age);
  }
  // A link under a matching name to an old root directory: the link stays, and
  // what it points to is not touched.
  fs::create_directories("/tmp/victim/keep");
  ::chmod("/tmp/victim", 0700);
  fs::create_symlink("/tmp/victim", "/tmp/.zandorixdownload-link");
  // A stale directory holding a link to a file outside: the link goes, the file stays.
  test_support::write_file("/tmp/outside", "keep");
  fs::create_symlink("/tmp/outside", "/tmp/.zandorixdownload-a1b2c3/inner/link");
  set_mtime("/tmp/.zandorixdownload-a1b2c3", now - 31min);

  detail::stale_cleanup();
  for (const auto& e : entries) EXPECT_EQ(!fs::exists("/tmp/" + e.name), e.removed) << e.name;
  EXPECT_TRUE(fs::is_symlink("/tmp/.zandorixdownload-link"));
  EXPECT_TRUE(fs::exists("/tmp/victim/keep"));
  EXPECT_EQ(test_support::read_file("/tmp/outside"), "keep");
}

}  // namespace
