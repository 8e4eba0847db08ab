/*
 * Checks how configuration, log and IPC paths are derived from HOME, the user database, the
 * application name and the effective user id. The fixture swaps in a fake user database and its
 * own HOME, so each test sets these inputs and compares the resulting strings. The application
 * name and HOME belong to the process, so they are set before the path functions are called and
 * put back afterwards. One last test uses the real user database instead and stands outside the
 * fixture.
 */
#include "qem_common/config/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "macsys/user_db.hpp"
#include "peer_home.hpp"

namespace {

namespace paths = qem_common::config::paths;

// Knows a single user, ruid, whose fields a test changes at will between calls. An unknown uid
// gives the no-such-user error, as does a home lookup while home is empty. An empty string in home
// is different: it is an entry whose home is blank.
class FakeUserDb final : public macsys::UserDb {
 public:
  std::uint32_t ruid = 501;
  std::uint32_t euid = 501;
  std::optional<std::string> home;  // entry of ruid; nothing = no entry

  std::uint32_t real_uid() const override { return ruid; }
  std::uint32_t effective_uid() const override { return euid; }
  macsys::Result<std::string> home_of(std::uint32_t uid) const override {
    if (uid != ruid || !home) return macsys::no_such_user();
    return *home;
  }
  macsys::Result<std::string> name_of(std::uint32_t uid) const override {
    if (uid != ruid) return macsys::no_such_user();
    return "someone";
  }
};

// Each test gets its own HOME, user database and application name, and puts the
// process's back afterwards.
class PathsTest : public ::testing::Test {
 protected:
  // The application name is global to the process, so a test that sets another would otherwise
  // leak it into the next one.
  void SetUp() override { saved_app_ = qem_common::config::app_name(); }
  void TearDown() override { qem_common::config::set_app_name(saved_app_); }
  static void set_home(const std::optional<std::string>& home) { peer::ScopedHome::set(home); }

  FakeUserDb db_;
  // Declared after db_ and therefore destroyed before it, so the fake is uninstalled while it
  // still exists.
  macsys::ScopedUserDb scoped_{db_};

 private:
  peer::ScopedHome home_{"zx-paths"};
  std::string saved_app_;
};

TEST_F(PathsTest, DefaultsAreTheProductNames) {
  EXPECT_EQ(qem_common::config::app_name(), "Zandorix");
  EXPECT_EQ(qem_common::config::org(), "com.tindrak");
}

struct HomeCase {
  const char* what;
  std::optional<std::string> home_env;
  std::optional<std::string> db_home;
  std::string app;
  // In these three expected paths an empty string means that no path can be formed, because no
  // home is known.
  std::string config_file;   // file_path("")
  std::string config2_file;  // file_path("2")
  std::string log_dir;
};

TEST_F(PathsTest, HomeRulesGiveConfigAndLogPaths) {
  // A non-empty HOME wins, then a non-empty home from the database; otherwise there are no paths.
  // "Application Support" is replaced by "Preferences" throughout the configuration path, even in
  // the home part, but not in the log path. The replacement needs valid UTF-8, and the byte 0xff
  // cannot occur in that, so the path stays as built.
  const HomeCase cases[] = {
      {"HOME set", "/Users/ann", "/ignored", "Zandorix",
       "/Users/ann/Library/Preferences/com.tindrak.Zandorix/Zandorix.toml",
       "/Users/ann/Library/Preferences/com.tindrak.Zandorix/Zandorix2.toml",
       "/Users/ann/Library/Logs/Zandorix"},
      {"HOME with trailing slash adds no second one", "/var/root/", std::nullopt, "Zandorix",
       "/var/root/Library/Preferences/com.tindrak.Zandorix/Zandorix.toml",
       "/var/root/Library/Preferences/com.tindrak.Zandorix/Zandorix2.toml",
       "/var/root/Library/Logs/Zandorix"},
      {"HOME empty falls through to the user database", "", "/var/root", "Zandorix",
       "/var/root/Library/Preferences/com.tindrak.Zandorix/Zandorix.toml",
       "/var/root/Library/Preferences/com.tindrak.Zandorix/Zandorix2.toml",
       "/var/root/Library/Logs/Zandorix"},
      {"HOME unset uses the user database", std::nullopt, "/home/bob", "Zandorix",
       "/home/bob/Library/Preferences/com.tindrak.Zandorix/Zandorix.toml",
       "/home/bob/Library/Preferences/com.tindrak.Zandorix/Zandorix2.toml",
       "/home/bob/Library/Logs/Zandorix"},
      {"HOME unset and empty database home", std::nullopt, "", "Zandorix", "", "", ""},
      {"HOME empty and no database entry", "", std::nullopt, "Zandorix", "", "", ""},
      {"spaces become dashes in the bundle name only", "/Users/ann", std::nullopt, "My App",
       "/Users/ann/Library/Preferences/com.tindrak.My-App/My App.toml",
       "/Users/ann/Library/Preferences/com.tindrak.My-App/My App2.toml",
       "/Users/ann/Library/Logs/My App"},
      {"Application Support in the home is rewritten too", "/Volumes/Application Support/u",
       std::nullopt, "Zandorix",
       "/Volumes/Preferences/u/Library/Preferences/com.tindrak.Zandorix/Zandorix.toml",
       "/Volumes/Preferences/u/Library/Preferences/com.tindrak.Zandorix/Zandorix2.toml",
       "/Volumes/Application Support/u/Library/Logs/Zandorix"},
      {"not UTF-8: no rewrite", "/Users/\xff", std::nullopt, "Zandorix",
       "/Users/\xff/Library/Application Support/com.tindrak.Zandorix/Zandorix.toml",
       "/Users/\xff/Library/Application Support/com.tindrak.Zandorix/Zandorix2.toml",
       "/Users/\xff/Library/Logs/Zandorix"},
      {"empty application name leaves the organisation alone", "/Users/ann", std::nullopt, "",
       // path("") is the directory itself with its "/", whose file name is the bundle.
       "/Users/ann/Library/Preferences/com.tindrak.toml",
       "/Users/ann/Library/Preferences/com.tindrak/2.toml", "/Users/ann/Library/Logs/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_home(c.home_env);
    db_.home = c.db_home;
    qem_common::config::set_app_name(c.app);
    // The native strings are compared because path equality works by components and would overlook
    // a doubled slash.
    EXPECT_EQ(paths::file_path("").native(), c.config_file);
    EXPECT_EQ(paths::file_path("2").native(), c.config2_file);
    EXPECT_EQ(paths::log_dir().native(), c.log_dir);
    // The row has no field of its own for this: a home directory is expected exactly where a log
    // directory is.
    EXPECT_EQ(paths::home_dir().has_value(), !c.log_dir.empty());
  }
}

TEST_F(PathsTest, RecordSuffixesNameTheirFiles) {
  set_home("/var/root");
  const std::string dir = "/var/root/Library/Preferences/com.tindrak.Zandorix/";
  // The directory itself is returned without the trailing slash that dir carries for joining.
  EXPECT_EQ(paths::config_dir()->native(), dir.substr(0, dir.size() - 1));
  EXPECT_EQ(paths::file_path("_local").native(), dir + "Zandorix_local.toml");
  EXPECT_EQ(paths::file_path("_hwcodec").native(), dir + "Zandorix_hwcodec.toml");
}

// A relative path is appended to the configuration directory and an absolute one replaces it. The
// directory is looked up first, though, so both depend on a known home.
TEST_F(PathsTest, PathJoinsUnderConfigDirUnlessAbsolute) {
  set_home("/Users/ann");
  EXPECT_EQ(paths::path("x/y").native(), "/Users/ann/Library/Preferences/com.tindrak.Zandorix/x/y");
  EXPECT_EQ(paths::path("/etc/other").native(), "/etc/other");
  set_home(std::nullopt);
  db_.home = std::nullopt;
  // Without a configuration directory even an absolute path is not used.
  EXPECT_EQ(paths::path("/etc/other").native(), "");
  EXPECT_EQ(paths::path("x").native(), "");
}

TEST_F(PathsTest, WithTomlExtensionAppendsToTheFileName) {
  // The extension is added and does not replace one already there: a.b becomes a.b.toml. A
  // trailing slash is dropped first. A path without a real file name (empty, the root, or ending
  // in ..) is returned unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Zandorix2", "Zandorix2.toml"},
      {"/d/a.b", "/d/a.b.toml"},
      {"/d/.x", "/d/.x.toml"},
      {"/d.e/name", "/d.e/name.toml"},
      {"/d/name/", "/d/name.toml"},
      {"", ""},
      {"/", "/"},
      {"/d/..", "/d/.."},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(paths::with_toml_extension(in).native(), out) << "input: " << in;
  }
}

TEST_F(PathsTest, IpcPathsFollowPostfixAndEffectiveUid) {
  struct IpcCase {
    const char* app;
    const char* postfix;
    std::uint32_t euid;
    const char* dir;
    const char* path;
  };
  // The postfix "_service" and those beginning with "_uinput_" use one directory shared by all
  // users; others get a directory for each effective uid. The near misses "_services", "_servic"
  // and "_uinput" pin down that the first is an exact match and the second needs its last
  // underscore. The socket name is "ipc" plus the postfix in both cases.
  const IpcCase cases[] = {
      {"Zandorix", "", 501, "/tmp/Zandorix-501", "/tmp/Zandorix-501/ipc"},
      {"Zandorix", "", 0, "/tmp/Zandorix-0", "/tmp/Zandorix-0/ipc"},
      {"Zandorix", "_service", 501, "/tmp/Zandorix-service", "/tmp/Zandorix-service/ipc_service"},
      {"Zandorix", "_service", 0, "/tmp/Zandorix-service", "/tmp/Zandorix-service/ipc_service"},
      {"Zandorix", "_uinput_1", 501, "/tmp/Zandorix-service", "/tmp/Zandorix-service/ipc_uinput_1"},
      {"Zandorix", "_uinput_", 501, "/tmp/Zandorix-service", "/tmp/Zandorix-service/ipc_uinput_"},
      {"Zandorix", "_services", 501, "/tmp/Zandorix-501", "/tmp/Zandorix-501/ipc_services"},
      {"Zandorix", "_servic", 501, "/tmp/Zandorix-501", "/tmp/Zandorix-501/ipc_servic"},
      {"Zandorix", "_uinput", 501, "/tmp/Zandorix-501", "/tmp/Zandorix-501/ipc_uinput"},
      {"Zandorix", "_cm", 4294967295u, "/tmp/Zandorix-4294967295",
       "/tmp/Zandorix-4294967295/ipc_cm"},
      {"My App", "", 501, "/tmp/My App-501", "/tmp/My App-501/ipc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " postfix '" + c.postfix + "'");
    qem_common::config::set_app_name(c.app);
    db_.euid = c.euid;
    // For the largest uid this wraps round to 0, which is well defined for unsigned numbers and
    // still differs from euid.
    db_.ruid = c.euid + 1;  // the effective id counts, not the real one
    // ipc_dir() is told the uid, while ipc_path() takes it from the user database, so the two
    // checks together show that it picks the effective one.
    EXPECT_EQ(paths::ipc_dir(c.euid, c.postfix), c.dir);
    EXPECT_EQ(paths::ipc_path(c.postfix), c.path);
  }
}

// A plain test without the fixture, so no fake is installed and user_db() must give the system's
// own object. The last check compares addresses for that reason.
TEST(SystemUserDbTest, LooksUpTheRunningUser) {
  const auto& db = macsys::system_user_db();
  EXPECT_EQ(db.real_uid(), getuid());
  EXPECT_EQ(db.effective_uid(), geteuid());
  EXPECT_TRUE(db.name_of(db.effective_uid()).has_value());
  EXPECT_EQ(db.name_of(0).value_or(""), "root");
  // Fits in 32 bits but is expected to belong to no account, which covers the failing lookup.
  EXPECT_FALSE(db.name_of(4000000000u).has_value());
  EXPECT_EQ(&macsys::user_db(), &db);
}

}  // namespace
