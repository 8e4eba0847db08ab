// The loader of the network stacks module: what it refuses to open, and that the
// module built with this program opens and answers for its tables.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "qem_common/stacks.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qem_common::stacks::detail::open_checked;

// Overwrites an existing copy and sets 0755, which has no write bit for group or others, so a
// copy's mode is no ground for refusal until a case changes it.
void copy_module(const fs::path& to) {
  fs::copy_file(qem_common::stacks::module_path(), to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// One way to be refused. The test calls make with a fresh folder, opens the returned path and
// looks for says inside the error text.
struct RefusalCase {
  const char* name;
  // Builds the case inside `dir` and returns the path to open.
  std::function<std::string(const test_support::TempDir& dir)> make;
  const char* says;  // part of the error text
};

// Each case must fail with an error that names both the reason and the full path.
TEST(StacksModuleTest, RefusesWhatAnotherUserCouldHaveWritten) {
  const RefusalCase cases[] = {
      {"relative path", [](const auto&) { return std::string("libzandorix-stacks.so"); },
       "is not an absolute file path"},
      {"folder path", [](const auto& dir) { return dir.str() + "/"; }, "is not an absolute file path"},
      {"missing file", [](const auto& dir) { return dir.str("absent.so"); }, "No such file or directory"},
      {"symbolic link",
       [](const auto& dir) {
         // The link points at a proper copy of the module, so only the link itself can be the
         // reason for refusal.
         copy_module(dir / "real.so");
         fs::create_symlink(dir / "real.so", dir / "link.so");
         return dir.str("link.so");
       },
       "is a symbolic link"},
      {"not a regular file",
       [](const auto& dir) {
         fs::create_directory(dir / "sub.so");
         return dir.str("sub.so");
       },
       "is not a regular file"},
      {"group-writable file",
       [](const auto& dir) {
         // Starts from the 0755 copy and adds just the group write bit, giving 0775.
         copy_module(dir / "m.so");
         ::chmod((dir / "m.so").c_str(), 0775);
         return dir.str("m.so");
       },
       "the file is writable by others"},
      {"world-writable file",
       [](const auto& dir) {
         // Mode 0757 adds the write bit for others but not for the group, so the two bits are
         // tested apart.
         copy_module(dir / "m.so");
         ::chmod((dir / "m.so").c_str(), 0757);
         return dir.str("m.so");
       },
       "the file is writable by others"},
      {"folder writable by others",
       [](const auto& dir) {
         // The folder's mode is set by a separate chmod because the umask would trim it at
         // creation. The module inside keeps 0755, which leaves the folder as the only reason to
         // refuse.
         fs::create_directory(dir / "open");
         ::chmod((dir / "open").c_str(), 0777);
         copy_module(dir / "open" / "m.so");
         return (dir / "open" / "m.so").string();
       },
       "its folder is writable by others"},
      {"a library built apart",
       [](const auto& dir) {
         // Any shared object without this build's stamp.
         fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", dir / "m.so");
         ::chmod((dir / "m.so").c_str(), 0755);
         return dir.str("m.so");
       },
       "built apart from this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps an m.so or a changed mode from reaching the next one.
    test_support::TempDir dir("zx-stacks");
    const std::string path = c.make(dir);
    auto opened = open_checked(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message.find(c.says), std::string::npos) << opened.error().message;
    EXPECT_NE(opened.error().message.find(path), std::string::npos) << opened.error().message;
  }
}

TEST(StacksModuleTest, RefusesAFileOfAnotherUser) {
  // Only a privileged process may give a file away, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  test_support::TempDir dir("zx-stacks");
  copy_module(dir / "m.so");
  ASSERT_EQ(::chown((dir / "m.so").c_str(), 65534, 65534), 0);
  auto opened = open_checked(dir.str("m.so"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message.find("the file belongs to uid 65534"), std::string::npos)
      << opened.error().message;

  // The file goes back to root before the folder is given away, so the second refusal can only
  // come from the folder's owner.
  ASSERT_EQ(::chown((dir / "m.so").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  opened = open_checked(dir.str("m.so"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message.find("its folder belongs to uid 65534"), std::string::npos)
      << opened.error().message;
  ::chown(dir.path().c_str(), 0, 0);
}

TEST(StacksModuleTest, OpensTheModuleBesideTheProgramAndFindsOnlyItsTables) {
  const std::string path = qem_common::stacks::module_path();
  EXPECT_EQ(fs::path(path).filename(), std::string(qem_common::stacks::module_name()));
  // /proc/self/exe links to the running program, so this ties the module's folder to the program's
  // own and not to the working directory.
  EXPECT_EQ(fs::path(path).parent_path(), fs::read_symlink("/proc/self/exe").parent_path());

  auto opened = qem_common::stacks::load();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(qem_common::stacks::loaded());
  // Asked only after load() has succeeded, so the error must be about the unknown name and not
  // about a module that is not loaded. The message has to repeat that name.
  auto missing = qem_common::stacks::find_table("zandorix_no_such_table");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("has no table zandorix_no_such_table"), std::string::npos);

}

}  // namespace
