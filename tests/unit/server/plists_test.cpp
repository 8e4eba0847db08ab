/*
 * Checks the embedded service files, the rewriting of names inside them, the paths they are
 * installed to and the atomic writer that can put a file in place. Name and path results depend on
 * an application name and bundle identifier held for the whole process, so PlistsTest resets both
 * after a test. AtomicWriteTest needs no such reset and works on files in its own temporary
 * directory.
 */
#include "libzandorix/platform/macos/plists.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qem_common/config/paths.hpp"
#include "server_test_util.hpp"

namespace {

namespace macos = libzandorix::platform::macos;
using server_test::TempDir;

// Puts the application name and the bundle identifier back after each test.
class PlistsTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, so a changed name cannot leak into the next
  // test.
  void TearDown() override {
    qem_common::config::set_app_name(std::string(qem_common::config::kDefaultAppName));
    macos::reset_main_bundle_identifier();
  }
};

TEST_F(PlistsTest, EmbeddedTable_FiveFilesByExactName) {
  std::vector<std::string> names;
  for (const auto& file : macos::embedded_files()) {
    names.emplace_back(file.name);
    EXPECT_FALSE(file.contents.empty()) << file.name;
  }
  // Comparing whole vectors pins the order as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"agent.plist", "daemon.plist", "install.scpt",
                                             "uninstall.scpt", "update.scpt"}));
  EXPECT_TRUE(macos::get_embedded_file("daemon.plist"));
  // Near misses in letter case, trailing space, folder prefix and extension show that the lookup
  // neither normalizes nor matches partially.
  for (const char* miss :
       {"Daemon.plist", "daemon.plist ", "resources/daemon.plist", "", "daemon"}) {
    EXPECT_FALSE(macos::get_embedded_file(miss)) << miss;
  }
  EXPECT_EQ(*macos::get_embedded_file("daemon.plist"),
            server_test::read_file(ZANDORIX_SOURCE_DIR "/resources/daemon.plist"))
      << "stored byte for byte";
}

TEST_F(PlistsTest, NameCorrection) {
  struct Case {
    const char* app_name;
    // Without a value the built-in identifier stays and only the application name inside it is
    // replaced, as in "com.tindrak.acme".
    std::optional<std::string> bundle_id;
    std::string input;
    // The identifier goes in before the name is replaced: "org.zandorix.app" is inserted first and
    // then becomes "org.acme.app". Lower-casing follows Unicode, so "İ" turns into "i" plus a
    // combining dot (the two escaped bytes) and the last "Σ" into the final form "ς".
    std::string expected;
  } cases[] = {
      {"Zandorix", "com.tindrak.zandorix", "com.tindrak.zandorix|com.tindrak.Zandorix_service",
       "com.tindrak.zandorix|com.tindrak.Zandorix_service"},
      {"Zandorix", std::nullopt, "com.tindrak.zandorix", "com.tindrak.zandorix"},
      {"Acme", std::nullopt, "com.tindrak.zandorix|/Applications/Zandorix.app|zandorix_service.err",
       "com.tindrak.acme|/Applications/Acme.app|acme_service.err"},
      {"Acme", "org.example.desk", "<string>com.tindrak.zandorix</string>",
       "<string>org.example.desk</string>"},
      // The lower-case word inside an inserted identifier follows the name too.
      {"Acme", "org.zandorix.app", "com.tindrak.zandorix", "org.acme.app"},
      // An identifier never changes the document's markup.
      {"Zandorix", "a&b<c>d", "<string>com.tindrak.zandorix</string>",
       "<string>a&amp;b&lt;c&gt;d</string>"},
      {"ÄÖÜ Desk", std::nullopt, "zandorix|Zandorix", "äöü desk|ÄÖÜ Desk"},
      {"İΣΑΣ", std::nullopt, "zandorix", "i\xCC\x87σας"},
      {"Acme", std::nullopt, "zandorixzandorix ZandorixZandorix", "acmeacme AcmeAcme"},
  };
  for (const auto& c : cases) {
    qem_common::config::set_app_name(c.app_name);
    // Set on every pass, so a case without an identifier clears the one left by the case before.
    macos::set_main_bundle_identifier(c.bundle_id);
    EXPECT_EQ(macos::correct_app_name(c.input), c.expected) << c.app_name << " / " << c.input;
  }
}

TEST_F(PlistsTest, TargetPaths_CarryTheApplicationName) {
  EXPECT_EQ(macos::daemon_plist_path(),
            "/Library/LaunchDaemons/com.tindrak.Zandorix_service.plist");
  EXPECT_EQ(macos::agent_plist_path(), "/Library/LaunchAgents/com.tindrak.Zandorix_server.plist");
  // The name enters the path as it is, with its capitals and its space.
  qem_common::config::set_app_name("Acme Desk");
  EXPECT_EQ(macos::daemon_plist_path(),
            "/Library/LaunchDaemons/com.tindrak.Acme Desk_service.plist");
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  std::string target() const { return tmp_.str("list.plist"); }
  // Has to match the name the writer itself builds, for example list.plist.tmp.1234 for process
  // 1234. Otherwise the checks for leftovers would look at the wrong file.
  std::string temporary() const { return target() + ".tmp." + std::to_string(::getpid()); }
  TempDir tmp_;
};

TEST_F(AtomicWriteTest, ReplacesTheTargetWithMode0644WhateverTheUmask) {
  // The longer old text would leave a visible tail if the file were overwritten in place without
  // truncation.
  server_test::write_file(target(), "old contents that are longer than the new ones");
  // This umask would reduce 0644 to 0600 at creation. It is restored before the assertions, so a
  // failing one cannot leave it set.
  const mode_t previous = ::umask(077);
  auto written = macos::write_file_atomically(target(), "new");
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(server_test::read_file(target()), "new");
  EXPECT_EQ(server_test::mode_of(target()), 0644u);
  EXPECT_FALSE(std::filesystem::exists(temporary()));
}

TEST_F(AtomicWriteTest, StaleTemporaryFile_FailsOnceAndIsCleanedUp) {
  server_test::write_file(target(), "old");
  server_test::write_file(temporary(), "stale");
  auto first = macos::write_file_atomically(target(), "new");
  ASSERT_FALSE(first);
  // The temporary file is created exclusively, so an existing one is an error and is not reused.
  // The failed call still removes it, which is why the second attempt succeeds.
  EXPECT_EQ(first.error().message, "File exists (os error 17)");
  EXPECT_EQ(server_test::read_file(target()), "old");
  EXPECT_FALSE(std::filesystem::exists(temporary()));
  EXPECT_TRUE(macos::write_file_atomically(target(), "new"));
  EXPECT_EQ(server_test::read_file(target()), "new");
}

TEST_F(AtomicWriteTest, MissingFolder_IsTheSystemError) {
  // The writer does not create missing parent folders.
  auto written = macos::write_file_atomically(tmp_.str("missing/list.plist"), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No such file or directory (os error 2)");
}

TEST_F(AtomicWriteTest, RenameOntoADirectory_LeavesNoTemporaryFile) {
  // A file cannot be renamed over a directory, so the failure comes after the temporary file was
  // written, and the writer has to delete it.
  ASSERT_EQ(::mkdir(target().c_str(), 0700), 0);
  server_test::write_file(target() + "/inner", "x");
  auto written = macos::write_file_atomically(target(), "x");
  ASSERT_FALSE(written);
  EXPECT_FALSE(std::filesystem::exists(temporary()));
}

}  // namespace
