/*
 * Builds small application bundles in a temporary folder and checks which trees the updater
 * accepts, comparing error texts in full, including the offending path. The tree tests start from
 * one valid bundle, add a single link, special file or deep folder, and run the check again. The
 * plist tests at the end cover copying an installed plist to a backup: contents, mode, leftovers
 * and the sources it refuses.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.hpp"
#include "libzandorix/platform/macos/bundle.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using libzandorix::platform::macos::backup_plist;
using libzandorix::platform::macos::check_bundle_tree;
using test_support::read_file;
using test_support::TempDir;

// A bundle with a framework in the usual versioned layout: only relative links
// inside the framework, into its current version.
class BundleTreeTest : public ::testing::Test {
 protected:
  // Directories come first because neither the file writes nor the links can create their parents.
  // A relative link is resolved from its own folder, so Kit leads to Versions/Current/Kit and,
  // through Current, to Versions/A/Kit: two links that both stay inside the framework.
  void SetUp() override {
    app_ = dir_.str("Zandorix.app");
    fw_ = app_ + "/Contents/Frameworks/Kit.framework";
    fs::create_directories(app_ + "/Contents/MacOS");
    fs::create_directories(fw_ + "/Versions/A/Resources");
    test_support::write_file(app_ + "/Contents/Info.plist", "<plist/>");
    test_support::write_file(app_ + "/Contents/MacOS/Zandorix", "exe");
    test_support::write_file(fw_ + "/Versions/A/Kit", "lib");
    test_support::write_file(fw_ + "/Versions/A/Resources/Info.plist", "<plist/>");
    fs::create_symlink("A", fw_ + "/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", fw_ + "/Kit");
    fs::create_symlink("Versions/Current/Resources", fw_ + "/Resources");
  }

  // Folds the result into one string, "ok" or the error message, so that a test can compare the
  // whole outcome and a failure prints the reason.
  std::string check() {
    auto r = check_bundle_tree(app_, std::nullopt);
    return r ? "ok" : r.error().message;
  }

  TempDir dir_;
  std::string app_, fw_;
};

TEST_F(BundleTreeTest, FrameworkVersionLinks_Accepted) { EXPECT_EQ(check(), "ok"); }

// The link sits in Kit.framework/Versions/A. Four steps up from there is Contents, so the first
// target is the bundle's own Info.plist: staying inside the bundle is not enough. Three steps up
// is Frameworks, where Kit.framework2 shares the full text of the framework's path as a prefix, so
// a plain string comparison without a separator would let it through.
TEST_F(BundleTreeTest, LinksThatLeaveTheirFramework_Rejected) {
  struct Case {
    const char* name;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"climbs out", "../../../../Info.plist"},
      {"a sibling sharing the name as a prefix", "../../../Kit.framework2"},
      {"absolute elsewhere", "/etc/passwd"},
      {"absolute to the bundle", app_ + "/Contents/Info.plist"},
  };
  // The sibling has to exist, since a dangling link is reported with a system error instead of the
  // refusal expected here.
  test_support::write_file(app_ + "/Contents/Frameworks/Kit.framework2", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = fw_ + "/Versions/A/escape";
    // Removes the link of the previous case and not its target; in the first round there is
    // nothing to remove, which is no error.
    fs::remove(link);
    fs::create_symlink(c.target, link);
    EXPECT_EQ(check(), "[root-update] symlink in update bundle: " + link);
  }
}

// What counts is where the link leads, not how it is written: an absolute target is fine as long
// as it lies in the same framework.
TEST_F(BundleTreeTest, AbsoluteLinkIntoItsOwnFramework_Accepted) {
  fs::create_symlink(fw_ + "/Versions/A/Kit", fw_ + "/Versions/A/again");
  EXPECT_EQ(check(), "ok");
}

// The target is a harmless neighbour in the same folder, yet the link is refused for its place
// alone, with a different message from that for links leaving a framework.
TEST_F(BundleTreeTest, LinkOutsideAnyFramework_RejectedEvenIntoTheBundle) {
  const std::string link = app_ + "/Contents/MacOS/alias";
  fs::create_symlink("Zandorix", link);
  EXPECT_EQ(check(), "[root-update] symlink outside framework: " + link);
}

TEST_F(BundleTreeTest, FrameworkNames) {
  // Only a valid UTF-8 name of 10 bytes or more ending exactly in ".framework" opens
  // a framework.
  const std::vector<std::pair<std::string, bool>> names = {
      {".framework", true},   {"Kit.framework", true},  {"framework", false},
      {"Kit.Framework", false}, {"Kit.frameworks", false}, {"\xff.framework", false}};
  // ".framework" is exactly 10 bytes and passes, while "framework" has 9. The "\xff" name is long
  // enough and ends correctly, so only its invalid UTF-8 can refuse it.
  for (const auto& [name, is_framework] : names) {
    SCOPED_TRACE(name);
    // A new folder for each name, because the whole folder is checked and a refused name left from
    // an earlier round would fail the later ones.
    TempDir d;
    fs::create_directories(d.str(name));
    test_support::write_file(d.str(name) + "/f", "x");
    fs::create_symlink("f", d.str(name) + "/l");
    auto r = check_bundle_tree(d.str(), std::nullopt);
    if (is_framework) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "[root-update] symlink outside framework: " + d.str(name) + "/l");
    }
  }
}

// The second link goes from Inner.framework up two levels to Versions/A and names Kit there. That
// file exists and belongs to the outer framework, so the refusal shows that the nearest enclosing
// framework sets the boundary.
TEST_F(BundleTreeTest, NestedFramework_JudgedByTheInnermost) {
  const std::string inner = fw_ + "/Versions/A/Frameworks/Inner.framework";
  fs::create_directories(inner + "/Versions/B");
  test_support::write_file(inner + "/Versions/B/Inner", "lib");
  fs::create_symlink("Versions/B/Inner", inner + "/Inner");
  EXPECT_EQ(check(), "ok");
  // Inside the outer framework, but outside the inner one.
  fs::create_symlink("../../Kit", inner + "/Outer");
  EXPECT_EQ(check(), "[root-update] symlink in update bundle: " + inner + "/Outer");
}

// The target's folder resolves through Current to Versions/A, but the file is not there. The link
// cannot be resolved, so the system's error is passed on in place of a refusal message.
TEST_F(BundleTreeTest, DanglingLinkInFramework_OsError) {
  fs::create_symlink("Versions/Current/Nothing", fw_ + "/Gone");
  EXPECT_EQ(check(), "No such file or directory (os error 2)");
}

// A named pipe has to be recognised by its type: opening one for reading would normally block
// until a writer appears.
TEST_F(BundleTreeTest, SpecialFiles_Rejected) {
  const std::string fifo = app_ + "/Contents/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(check(), "[root-update] unsupported file in update bundle: " + fifo);
  fs::remove(fifo);
}

// Placed inside the framework, where links are allowed, to show that this leniency does not extend
// to other special files.
TEST_F(BundleTreeTest, DeviceNode_Rejected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  const std::string dev = fw_ + "/Versions/A/null";
  ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  EXPECT_EQ(check(), "[root-update] unsupported file in update bundle: " + dev);
}

TEST_F(BundleTreeTest, MissingPath_OsError) {
  auto r = check_bundle_tree(dir_.str("absent"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// Nests `levels` directories named "d" below `top`, by descriptor, so depth is not
// bounded by the path length; a file at the bottom.
void make_deep(const std::string& top, int levels) {
  // Each step works relative to the open directory, so no path longer than one name is ever passed
  // to the system.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // The parent is closed before moving down, so the number of open descriptors does not grow
    // with the depth.
    fd = next;
  }
  const int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ::close(f);
  ::close(fd);
}

// Removes a tree whatever its depth (path-based removal stops at PATH_MAX).
void remove_deep(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  remove_deep(fd, "d");
  ::unlinkat(fd, "leaf", 0);
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST_F(BundleTreeTest, VeryDeepTrees_WalkedOrRefusedWithoutACrash) {
  // 1500 levels stay under PATH_MAX and are walked whole.
  const std::string ok_top = app_ + "/Contents/Resources";
  fs::create_directories(ok_top);
  // Each level adds "/d", two bytes, so 1500 levels add 3000 to the path, below the Linux PATH_MAX
  // of 4096.
  make_deep(ok_top, 1500);
  EXPECT_EQ(check(), "ok");

  // 3000 levels pass PATH_MAX: refused with the system's error, no crash.
  const std::string deep_top = app_ + "/Contents/Deep";
  fs::create_directories(deep_top);
  // 3000 levels add 6000 bytes, well past the limit. The first tree is still in place and passed
  // on its own, so the error can only come from this one.
  make_deep(deep_top, 3000);
  EXPECT_EQ(check(), "File name too long (os error 36)");

  const int contents = ::open((app_ + "/Contents").c_str(), O_RDONLY | O_DIRECTORY);
  remove_deep(contents, "Deep");
  remove_deep(contents, "Resources");
  ::close(contents);
}

class BackupPlistTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(BackupPlistTest, CopiesContentsAndMode_ReplacingAnOldBackup) {
  const auto installed = dir_.write("com.tindrak.Zandorix_server.plist", "<plist>new</plist>");
  ::chmod(installed.c_str(), 0640);
  // At 23 bytes the old backup is longer than the 18 bytes that replace it, so a write that did
  // not truncate would leave 5 stale bytes at the end.
  const auto backup = dir_.write("backup.plist", "old and longer contents");
  ASSERT_TRUE(backup_plist(installed, backup));
  EXPECT_EQ(read_file(backup), "<plist>new</plist>");
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::directory_iterator(dir_.path()) == fs::directory_iterator(), false);
  // The two entries are the source and the backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
      << "no temporary file left behind";
}

TEST_F(BackupPlistTest, RefusedSources) {
  const std::string missing = dir_.str("missing.plist");
  auto r = backup_plist(missing, dir_.str("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "[root-update] required installed plist is missing: " + missing);

  const auto real = dir_.write("real.plist", "x");
  const std::string link = dir_.str("link.plist");
  // The link leads to a regular file, so the refusal shows that the link itself is examined and
  // not followed.
  fs::create_symlink(real, link);
  r = backup_plist(link, dir_.str("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "[root-update] plist is not a regular file: " + link);

  const std::string dir = dir_.str("dir.plist");
  fs::create_directory(dir);
  r = backup_plist(dir, dir_.str("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "[root-update] plist is not a regular file: " + dir);
  // All three refused calls named this same destination, so one check at the end covers them.
  EXPECT_FALSE(fs::exists(dir_.str("b")));
}

}  // namespace
