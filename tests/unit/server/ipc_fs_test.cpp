/*
 * Checks on real directories and files how the IPC parent directory is secured, how the pid file
 * is read and written, and how stale entries are removed. The postfix picks the class of the
 * directory: a service-scoped one gets mode 0711, and root may reclaim or replace what stands in
 * its place, while a per-user one gets 0700 and a foreign owner is refused. Cases that hand
 * entries to another uid run only as root. Links run through all of it: tests put a target behind
 * the link and then check that it is unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "libzandorix/ipc/fs.hpp"
#include "macsys/os_error.hpp"
#include "qem_common/log.hpp"
#include "server_test_util.hpp"

namespace {

using libzandorix::ipc::ipc_fs::read_pid_file;
using libzandorix::ipc::ipc_fs::remove_parent_entry_by_fd;
using libzandorix::ipc::ipc_fs::secure_parent_dir;
using libzandorix::ipc::ipc_fs::write_pid_file;
using server_test::mode_of;
using server_test::owner_of;
using server_test::TempDir;

// Any uid other than root that the tests hand directories and files to.
constexpr uid_t kOtherUid = 501;

// The umask belongs to the whole process, so it is put back at the end of the scope; otherwise
// files made by later tests would get other modes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

bool running_as_root() { return ::geteuid() == 0; }

TEST(IpcFsTest, ServiceScopedPostfixes_AreExactOrUinputPrefixed) {
  using libzandorix::ipc::ipc_fs::is_service_scoped;
  // "_service" must match exactly, including case. "_uinput_" is a prefix that needs nothing after
  // it, but its final underscore is required.
  struct Case {
    const char* postfix;
    bool scoped;
  } cases[] = {{"_service", true},  {"_uinput_1", true},  {"_uinput_", true}, {"", false},
               {"_Service", false}, {"_service2", false}, {"_uinput", false}, {"x_service", false}};
  for (const auto& c : cases) EXPECT_EQ(is_service_scoped(c.postfix), c.scoped) << c.postfix;
}

TEST(IpcFsTest, MissingDirectory_IsCreatedWithTheClassMode) {
  TempDir tmp;
  // A mask of 022 takes nothing from 0711 or 0700, so mkdir alone gives the right mode and no
  // repair is reported.
  ScopedUmask mask(022);
  auto service = secure_parent_dir("_service", tmp.str("svc"));
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_FALSE(service->any()) << "a fresh directory with the right mode is not a change";
  EXPECT_EQ(mode_of(tmp.str("svc")), 0711u);

  auto user = secure_parent_dir("", tmp.str("user"));
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(mode_of(tmp.str("user")), 0700u);
}

TEST(IpcFsTest, RestrictiveUmask_ModeCorrectedAndCountsAsChanged) {
  TempDir tmp;
  // Under 077 a directory asked for with 0711 comes out as 0700, so the mode has to be set again
  // after creation. That repair is reported even though the directory is new.
  ScopedUmask mask(077);
  auto changed = secure_parent_dir("_service", tmp.str("svc"));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_TRUE(changed->mode);
  EXPECT_FALSE(changed->owner);
  EXPECT_EQ(mode_of(tmp.str("svc")), 0711u);
}

TEST(IpcFsTest, WrongModeOnExistingDirectory_IsRepaired) {
  TempDir tmp;
  const std::string dir = tmp.str("svc");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // mkdir filters its mode through the umask and chmod does not, so this fixes the starting mode
  // exactly.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  auto changed = secure_parent_dir("_service", dir);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_TRUE(changed->mode);
  EXPECT_FALSE(changed->owner);
  EXPECT_EQ(mode_of(dir), 0711u);
}

TEST(IpcFsTest, LinkOrFileInPlaceOfDirectory_IsRefusedWithoutFollowing) {
  TempDir tmp;
  const std::string real = tmp.str("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(real.c_str(), tmp.str("link").c_str()), 0);
  server_test::write_file(tmp.str("file"), "x");

  // A per-user channel refuses; so does a service-scoped one not run by root.
  const char* postfix = running_as_root() ? "_x" : "_service";
  for (const char* name : {"link", "file"}) {
    const std::string dir = tmp.str(name);
    auto result = secure_parent_dir(postfix, dir);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().message.starts_with("failed to open ipc parent dir (no-follow): "
                                                   "postfix=" +
                                                   std::string(postfix) + ", parent=" + dir +
                                                   ", err="))
        << result.error().message;
    // The system's error number is left open; only the closing bracket of its "(os error N)"
    // ending is checked.
    EXPECT_TRUE(result.error().message.ends_with(")")) << result.error().message;
  }
  EXPECT_EQ(mode_of(real), 0777u) << "the link's target is never touched";
}

// Any local user can plant a link or a file under the service directory's name in
// /tmp; refusing would keep the service from ever starting.
TEST(IpcFsTest, RootRemovesALinkOrFilePlantedInPlaceOfTheServiceDirectory) {
  if (!running_as_root()) GTEST_SKIP() << "needs root: only root secures the service directory";
  TempDir tmp;
  const std::string real = tmp.str("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0777), 0);
  server_test::write_file(tmp.str("victim"), "keep");
  struct Case {
    const char* name;
    // A failed ASSERT inside such a function leaves only that function, not the test, which would
    // go on to the lchown and fail there.
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"dir-link", [&](const std::string& p) { ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0); }},
      {"file-link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(tmp.str("victim").c_str(), p.c_str()), 0); }},
      {"dangling", [&](const std::string& p) { ASSERT_EQ(::symlink("/no/such", p.c_str()), 0); }},
      {"file", [&](const std::string& p) { server_test::write_file(p, "planted"); }},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    const std::string dir = tmp.str(c.name);
    c.plant(dir);
    // lchown changes the entry itself. A chown would follow the links, giving away the directory
    // or the victim file and failing on the dangling one.
    ASSERT_EQ(::lchown(dir.c_str(), kOtherUid, kOtherUid), 0);
    // A new capture for each case, so that a line found below cannot stem from an earlier one.
    qem_common::log::Capture log;
    auto result = secure_parent_dir("_service", dir);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    struct stat st {};
    // lstat does not follow links, so a link to a directory that was left in place could not pass
    // for the new directory.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0711u) << c.name;
    EXPECT_TRUE(log.contains("Removed a non-directory entry in place of the ipc parent dir: "
                             "postfix=_service, parent=" +
                             dir + ", owner=" + std::to_string(kOtherUid)))
        << c.name;
  }
  EXPECT_EQ(mode_of(real), 0777u) << "a link's target is never touched";
  // Nothing may have been created through the link in the directory it led to.
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_EQ(server_test::read_file(tmp.str("victim")), "keep");
}

TEST(IpcFsTest, RootReclaimsServiceDirectoryOfAnotherOwner) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to hand a directory to another uid";
  TempDir tmp;
  const std::string dir = tmp.str("svc");
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  // The mode is made exactly right first, so that only the owner needs repair and the two flags
  // can be told apart.
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(::chown(dir.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
  auto changed = secure_parent_dir("_service", dir);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_TRUE(changed->owner);
  EXPECT_FALSE(changed->mode) << "0711 was already right";
  EXPECT_EQ(owner_of(dir), 0u);
}

// The directory is secured through its descriptor and then used by path: the path
// must still name it.
TEST(IpcFsTest, DirectoryMovedAwayAfterItWasSecured_IsRefused) {
  using libzandorix::ipc::ipc_fs::verify_parent_unmoved;
  // The "dir" row puts a directory of equal mode in place, so only its identity differs. The
  // "link" row leads back to the very directory the descriptor holds: following it would find a
  // match, so the refusal shows that the entry itself is examined.
  struct Case {
    const char* in_its_place;  // "", "dir", "link" (to the moved directory), "none"
    const char* error;         // empty: accepted
  } cases[] = {
      {"", ""},
      {"dir", "ipc parent dir was replaced while being secured: postfix=_service, parent="},
      {"link", "ipc parent dir was replaced while being secured: postfix=_service, parent="},
      {"none", "failed to stat ipc parent dir: postfix=_service, parent="},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.str("svc");
    ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
    // The descriptor stays bound to the directory itself, so after the rename it still refers to
    // the one now called "moved".
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string place = c.in_its_place;
    if (!place.empty()) {
      ASSERT_EQ(::rename(dir.c_str(), tmp.str("moved").c_str()), 0);
      if (place == "dir") {
        ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
      }
      if (place == "link") {
        ASSERT_EQ(::symlink(tmp.str("moved").c_str(), dir.c_str()), 0);
      }
    }
    auto result = verify_parent_unmoved(fd, "_service", dir);
    ::close(fd);
    if (*c.error == '\0') {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << place;
    EXPECT_TRUE(result.error().message.starts_with(std::string(c.error) + dir))
        << result.error().message;
  }
}

TEST(IpcFsTest, RootRefusesPerUserDirectoryOfAnotherOwner) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to hand a directory to another uid";
  TempDir tmp;
  const std::string dir = tmp.str("user");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
  // The postfix "_x" is not service-scoped, so even root refuses here instead of taking the
  // directory over, and the owner stays as it was.
  auto result = secure_parent_dir("_x", dir);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "unsafe ipc parent owner, postfix=_x, expected uid 0, got 501: " + dir);
  EXPECT_EQ(owner_of(dir), kOtherUid);
}

TEST(IpcFsTest, PidFileReading) {
  TempDir tmp;
  // Blanks around the number are dropped and one plus sign is allowed. Zero is no pid, a blank
  // inside the number spoils it, and 99999999999 exceeds the 4294967295 that 32 bits hold. Each
  // unusable content gives nullopt, the same answer as a missing file.
  struct Case {
    const char* contents;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"  1234\n", 1234},
      {"1234", 1234},
      {"+42", 42},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"12 34", std::nullopt},
      {"++1", std::nullopt},
      {"99999999999", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.str("ipc.pid");
    server_test::write_file(path, c.contents);
    EXPECT_EQ(read_pid_file(path), c.pid) << '"' << c.contents << '"';
  }
  EXPECT_EQ(read_pid_file(tmp.str("missing.pid")), std::nullopt);

  // Only the first 64 bytes count.
  server_test::write_file(tmp.str("long.pid"), std::string(64, ' ') + "77");
  // The 64 blanks use up the whole limit, so the 77 behind them is not seen and nothing remains to
  // parse.
  EXPECT_EQ(read_pid_file(tmp.str("long.pid")), std::nullopt);

  // The contents are a valid pid, so only the link can be the reason for the empty answer.
  server_test::write_file(tmp.str("target.pid"), "555");
  ASSERT_EQ(::symlink(tmp.str("target.pid").c_str(), tmp.str("link.pid").c_str()), 0);
  EXPECT_EQ(read_pid_file(tmp.str("link.pid")), std::nullopt) << "a link is never read";
  ASSERT_EQ(::mkdir(tmp.str("dir.pid").c_str(), 0700), 0);
  EXPECT_EQ(read_pid_file(tmp.str("dir.pid")), std::nullopt);
}

TEST(IpcFsTest, PidFileWriting_ReplacesContentsAndMode) {
  TempDir tmp;
  const std::string path = tmp.str("ipc.pid");
  // The old contents are longer than the new, so a write without truncation would leave a tail
  // behind "4321".
  server_test::write_file(path, "123456789 old contents\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The last argument is the uid that must own an existing file. The mode has to end as 0600
  // although the file was there before with 0644, so a mode given at creation would not be enough.
  auto written = write_pid_file(path, 4321, ::geteuid());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(server_test::read_file(path), "4321");
  EXPECT_EQ(mode_of(path), 0600u);
}

// A hard link under the pid file's name would have the writer truncate whatever
// file it shares (one of root's, owned as the pid file must be).
TEST(IpcFsTest, PidFileWriting_HardLinkIsReplacedNotWrittenThrough) {
  TempDir tmp;
  const std::string victim = tmp.str("victim");
  server_test::write_file(victim, "precious contents");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::string path = tmp.str("ipc_service.pid");
  // Both names now stand for one inode with a link count of 2, so truncating or changing the mode
  // through either would show in the other.
  ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
  auto written = write_pid_file(path, 4321, ::geteuid());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(server_test::read_file(victim), "precious contents");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(server_test::read_file(path), "4321");
  struct stat st {};
  // A link count of 1 on each name proves that the pid now sits in an inode of its own.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the link is gone, the file it shared stays";
}

TEST(IpcFsTest, PidFileWriting_RefusesLinksDirectoriesAndForeignFiles) {
  TempDir tmp;
  const std::string target = tmp.str("target");
  server_test::write_file(target, "keep");
  const std::string link = tmp.str("link.pid");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The owner and the pid are acceptable, so the link under the pid file's name is what causes the
  // refusal.
  auto via_link = write_pid_file(link, 1, ::geteuid());
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(via_link.error().message.starts_with("failed to open pid file with no-follow '" +
                                                   link + "': "))
      << via_link.error().message;
  EXPECT_EQ(server_test::read_file(target), "keep");

  const std::string fifo = tmp.str("fifo.pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto on_fifo = write_pid_file(fifo, 1, ::geteuid());
  ASSERT_FALSE(on_fifo);
  // A FIFO without a reader cannot even be opened for writing without blocking.
  EXPECT_TRUE(on_fifo.error().message.starts_with("failed to open pid file with no-follow") ||
              on_fifo.error().message == "pid file path is not a regular file: '" + fifo + "'")
      << on_fifo.error().message;

  if (running_as_root()) {
    const std::string foreign = tmp.str("foreign.pid");
    server_test::write_file(foreign, "999");
    ASSERT_EQ(::chown(foreign.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
    auto mismatch = write_pid_file(foreign, 1, 0);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message,
              "pid file owner mismatch: expected uid 0, got 501 for '" + foreign + "'");
    // The old contents survive only if the owner is checked before anything is cut, so the open
    // itself must not truncate.
    EXPECT_EQ(server_test::read_file(foreign), "999") << "a foreign file is not truncated";
  }

  // As a C string this path would end at "a" and name another file, so it is refused before it
  // reaches the system.
  auto nul = write_pid_file(std::string("a\0b", 3), 1, ::geteuid());
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message.starts_with("invalid pid file path '")) << nul.error().message;
}

class RemoveEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The descriptor picks the directory that entries are removed from; the path passed beside it
    // turns up in the error texts.
    fd_ = ::open(tmp_.str().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  // TearDown also runs when SetUp has failed. The descriptor is then still -1, and close merely
  // returns an error.
  void TearDown() override { ::close(fd_); }
  qem_common::Result<void> remove(std::string_view name) {
    return remove_parent_entry_by_fd(fd_, tmp_.str(), name);
  }
  TempDir tmp_;
  int fd_ = -1;
};

TEST_F(RemoveEntryTest, BadNames_AreRefused) {
  // A slash would let the name reach below the directory held by the descriptor, so only a single
  // component is taken.
  auto slash = remove("a/b");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message,
            "invalid ipc parent entry name (contains '/'): parent=" + tmp_.str() + ", entry=a/b");
  auto nul = remove(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message.starts_with(
      "invalid ipc parent entry name: parent=" + tmp_.str() + ", entry="))
      << nul.error().message;
}

TEST_F(RemoveEntryTest, MissingOrEmptyName_IsSuccess) {
  // An entry that is already gone is the wanted end state, so a caller can clear a name without
  // first checking that it exists. An empty name leaves nothing to remove.
  EXPECT_TRUE(remove("nothing-here"));
  EXPECT_TRUE(remove(""));
}

TEST_F(RemoveEntryTest, EntriesOfEveryKind) {
  // The target lives in a directory of its own, out of reach of the removals tried below.
  TempDir outside;
  const std::string target = outside.str("target");
  server_test::write_file(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), tmp_.str("link").c_str()), 0);
  server_test::write_file(tmp_.str("file"), "x");
  ASSERT_EQ(::mkdir(tmp_.str("empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp_.str("full").c_str(), 0700), 0);
  server_test::write_file(tmp_.str("full/inner"), "x");

  for (const char* name : {"link", "file", "empty"}) {
    auto removed = remove(name);
    EXPECT_TRUE(removed) << name << ": " << removed.error().message;
    // symlink_status looks at the entry itself, so a link left behind would be noticed whatever it
    // leads to.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_.str(name)))) << name;
  }
  EXPECT_EQ(server_test::read_file(target), "keep") << "a link is removed as a link";

  // This directory belongs to the user running the test, and one with contents is then refused and
  // left whole. The directory of a foreign owner in the next test is treated differently.
  auto full = remove("full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message.starts_with(
      "failed to remove preexisting ipc parent dir entry by fd: parent=" + tmp_.str() +
      ", entry=full, err=Directory not empty (os error 39)"))
      << full.error().message;
  EXPECT_TRUE(std::filesystem::exists(tmp_.str("full/inner")));
}

// Another user's directory with contents under the socket's name (left in a
// directory root has since reclaimed) would keep the bind failing for ever.
TEST_F(RemoveEntryTest, ForeignDirectoryWithContents_IsTakenApartByRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to hand a directory to another uid";
  TempDir outside;
  const std::string target = outside.str("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  server_test::write_file(target + "/keep", "keep");
  const std::string top = tmp_.str("ipc_service");
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((top + "/a").c_str(), 0700), 0);
  // Mode 0000 lets no ordinary user list the directory, which root can still enter and remove.
  ASSERT_EQ(::mkdir((top + "/a/b").c_str(), 0000), 0);
  server_test::write_file(top + "/a/file", "x");
  // The link leads to a directory with contents, so a removal that descended through it would
  // delete "keep" outside the tree.
  ASSERT_EQ(::symlink(target.c_str(), (top + "/a/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
  // Only the top directory changes hands and the entries inside stay with root, so the owner of
  // the top one is enough to have the whole tree removed.
  ASSERT_EQ(::chown(top.c_str(), kOtherUid, kOtherUid), 0);

  auto removed = remove("ipc_service");
  EXPECT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top)));
  EXPECT_EQ(server_test::read_file(target + "/keep"), "keep") << "links inside are not followed";
}

TEST(IpcFsTest, OsErrorForms) {
  using namespace macsys;
  // This form closes many of the messages expected above. The debug form below adds the name of
  // the kind and quotes the text.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_debug(EPERM),
            "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }");
}

}  // namespace
