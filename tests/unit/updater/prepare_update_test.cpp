/*
 * Runs prepare_update against a made-up installed bundle and image folder, with hdiutil, ditto and
 * PlistBuddy replaced by scripts inside the private namespace. SetUp builds that world, prepare()
 * puts the recording checker in place and calls the function with scripted idle answers, and the
 * tests then look at the returned paths or error, the directories left under /tmp and the recorded
 * calls. Whatever a case scripts (idle_answers_, checker_, the plistbuddy files) has to be set
 * before prepare() runs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "fixture.hpp"
#include "libzandorix/platform/macos/code_signature.hpp"
#include "libzandorix/platform/macos/update.hpp"
#include "qem_common/config/paths.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mac = libzandorix::platform::macos;
using test_support::read_file;
using test_support::write_file;
using namespace updater_test;


// Answers as told and notes what it was asked, and whether the bundle's version
// had been read by then.
class RecordingChecker : public mac::BundleSignatureChecker {
 public:
  qem_common::Result<void> answer;
  // Mutable because verify() is const in the interface and still has to record.
  mutable std::vector<std::string> asked;
  mutable bool version_read_before = false;
  qem_common::Result<void> verify(const std::string& bundle) const override {
    asked.push_back(bundle);
    // The PlistBuddy fake logs its calls, and fake_file gives "" for a missing log, so a non-empty
    // text here means the version was read before the signature was checked.
    version_read_before = !fake_file("plistbuddy.calls").empty();
    return answer;
  }
};

// The directory names end in a varying suffix, so they are found by prefix. The iterator gives no
// fixed order: use an element by index only where a single match is certain.
std::vector<std::string> update_dirs() {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with(".zandorixupdate-root-")) found.push_back(e.path());
  return found;
}

class PrepareUpdateTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base SetUp would
    // otherwise carry on here and the removals below could run outside the private namespace.
    if (HasFatalFailure()) return;
    install_fake("hdiutil.sh", "/usr/bin/hdiutil");
    install_fake("ditto.sh", "/usr/bin/ditto");
    install_fake("PlistBuddy.sh", "/usr/libexec/PlistBuddy");
    // These loops clear what an earlier test or table row left behind, such as update directories,
    // .bak links or a list replaced by a link. remove_all deletes a link itself, not its target.
    for (const auto& d : update_dirs()) fs::remove_all(d);
    for (const auto& e : fs::directory_iterator("/Applications")) fs::remove_all(e.path());
    for (const char* d : {"/Library/LaunchDaemons", "/Library/LaunchAgents"}) fs::remove_all(d);
    fs::create_directories("/Applications/Zandorix.app/Contents/MacOS");
    // A new image each time, since a row of the refusal table deletes the service binary from it.
    image_ = std::make_unique<test_support::TempDir>("image");
    const std::string app = image_->str("Zandorix.app/Contents");
    fs::create_directories(app + "/MacOS");
    write_file(app + "/MacOS/Zandorix", "new exe");
    write_file(app + "/MacOS/service", "new service");
    write_file(app + "/Info.plist", "<plist/>");
    fs::create_directories("/Library/LaunchDaemons");
    fs::create_directories("/Library/LaunchAgents");
    write_file(kDaemonList, "daemon list");
    write_file(kAgentList, "agent list");
    // The same version that prepare() asks for, so the version check passes unless a case writes
    // another.
    write_fake_file("plistbuddy.out", "1.5.1\n");
  }

  mac::UpdateHooks hooks() {
    mac::UpdateHooks h;
    // Answers are used up in order and count as idle once the list is exhausted. With {true,
    // false} the first check finds no session and the second, after extraction, finds one; an
    // empty list is idle throughout.
    h.no_active_session = [this] {
      const bool idle = asked_ < idle_answers_.size() ? idle_answers_[asked_] : true;
      ++asked_;
      return idle;
    };
    // Returns at once, so waits asked for through this hook cost the tests no time.
    h.sleep = [](std::chrono::milliseconds) {};
    return h;
  }

  qem_common::Result<mac::UpdatePaths> prepare() {
    // Lives until the call below has returned, so the recording checker is in place for the whole
    // of it.
    const mac::ScopedBundleSignatureChecker scoped(checker_);
    return mac::detail::prepare_update(image_->str(), "1.5.1", hooks());
  }

  // Open to the rows of the refusal table, which arrange their case on the fixture.
 public:
  std::unique_ptr<test_support::TempDir> image_;
  RecordingChecker checker_;
  std::vector<bool> idle_answers_;
  std::size_t asked_ = 0;
};

TEST_F(PrepareUpdateTest, GoodImage_StagedCheckedAndBackedUp) {
  write_fake_file("plistbuddy.out", "  1.5.1 \n");  // compared after trimming
  const auto p = prepare();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->update_dir.starts_with("/tmp/.zandorixupdate-root-"));
  struct stat st {};
  ASSERT_EQ(::lstat(p->update_dir.c_str(), &st), 0);
  // lstat and the whole mode word are used on purpose: a link, a wider permission or an extra bit
  // such as setgid would each fail the comparison.
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  EXPECT_EQ(p->staged_source, p->update_dir + "/Zandorix.app");
  EXPECT_EQ(p->app_bundle, "/Applications/Zandorix.app");
  EXPECT_EQ(p->daemon_plist, kDaemonList);
  EXPECT_EQ(p->agent_plist, kAgentList);
  EXPECT_EQ(read_file(p->staged_source + "/Contents/MacOS/service"), "new service");
  EXPECT_EQ(read_file(p->update_dir + "/daemon_plist.bak"), "daemon list");
  EXPECT_EQ(read_file(p->update_dir + "/agent_plist.bak"), "agent list");
  // The signature of the staged copy is checked before anything of it is read.
  EXPECT_EQ(checker_.asked, std::vector<std::string>{p->staged_source});
  EXPECT_FALSE(checker_.version_read_before);
  EXPECT_EQ(fake_file("plistbuddy.calls"),
            "-c Print :CFBundleShortVersionString " + p->staged_source + "/Contents/Info.plist\n");
  // One session check before staging and one after extraction, as the two busy rows of the refusal
  // table show.
  EXPECT_EQ(asked_, 2u);
  // Nothing installed changed.
  EXPECT_EQ(read_file(kDaemonList), "daemon list");
  // SetUp left this folder empty, so a single file copied into the installed bundle would show.
  EXPECT_TRUE(fs::is_empty("/Applications/Zandorix.app/Contents/MacOS"));
}

TEST_F(PrepareUpdateTest, UnsafeApplicationNames_RefusedBeforeAnyDirectory) {
  const std::string saved = qem_common::config::app_name();
  for (const std::string name : {"Zan dorix", "Zan/dorix", "Zan'dorix", "Zan\"dorix", "Zandörix",
                                 "Zan$(id)", ""}) {
    SCOPED_TRACE(name);
    qem_common::config::set_app_name(name);
    const auto p = prepare();
    // The name is global to the process, so it is put back before the first ASSERT, which could
    // leave the test early.
    qem_common::config::set_app_name(saved);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "[root-update] unsafe application name");
    EXPECT_TRUE(update_dirs().empty());
  }
  EXPECT_TRUE(mac::is_safe_app_name("Zandorix_2.beta-1"));
}

// Each refusal with its text and what becomes of the update directory.
TEST_F(PrepareUpdateTest, Refusals) {
  // One refusal: arrange spoils a single thing in a world that would otherwise pass. An empty
  // message means that only the refusal is checked, not its text.
  struct Row {
    std::string name;
    std::function<void(PrepareUpdateTest&)> arrange;
    std::string message;  // "{dir}" stands for the update directory
    bool dir_left;
  };
  const std::vector<Row> rows = {
      {"busy at first check", [](auto& t) { t.idle_answers_ = {false}; },
       "[root-update] Active session detected, deferring update.", true},
      {"bad signature",
       [](auto& t) { t.checker_.answer = qem_common::make_error("[root-update] update bundle is not signed: x"); },
       "[root-update] update bundle is not signed: x", false},
      {"other version", [](auto&) { write_fake_file("plistbuddy.out", "1.5.2\n"); },
       "[root-update] staged bundle version mismatch: expected 1.5.1, found 1.5.2", false},
      {"empty version", [](auto&) { write_fake_file("plistbuddy.out", " \n"); },
       "[root-update] staged bundle version is empty", false},
      {"version not UTF-8", [](auto&) { write_fake_file("plistbuddy.out", "1.5\xff\n"); },
       "[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence", false},
      {"version unreadable", [](auto&) { write_fake_file("plistbuddy.fail", " no key \xff\n"); },
       "[root-update] failed to read staged bundle version: no key \xEF\xBF\xBD", false},
      {"left-over .bak (a dangling link)",
       [](auto&) { fs::create_symlink("/nowhere", "/Applications/Zandorix.app.bak"); },
       "[root-update] stale application recovery path requires inspection: /Applications/Zandorix.app.bak",
       false},
      {"left-over .failed-update",
       [](auto&) { fs::create_directories("/Applications/Zandorix.app.failed-update"); },
       "[root-update] stale application recovery path requires inspection: "
       "/Applications/Zandorix.app.failed-update",
       false},
      {"daemon list is a link",
       [](auto&) {
         // The list becomes a link, so code that followed it would back up another file's content
         // as the daemon list.
         fs::remove(kDaemonList);
         fs::create_symlink("/etc/hostname", kDaemonList);
       },
       "", true},
      {"agent list missing", [](auto&) { fs::remove(kAgentList); }, "", true},
      {"no service binary",
       [](auto& t) { fs::remove(t.image_->str("Zandorix.app/Contents/MacOS/service")); },
       "[root-update] staged service binary is missing: {dir}/Zandorix.app/Contents/MacOS/service",
       true},
      {"busy after extraction", [](auto& t) { t.idle_answers_ = {true, false}; },
       "[root-update] Active session detected after extraction, deferring update.", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework calls SetUp once per test, so each row calls it again. The reset then wipes
    // the fake state, including a plistbuddy.fail left by an earlier row, and with it the version
    // SetUp wrote, which is why that is written once more. The recording members are reset by hand
    // because SetUp does not touch them.
    SetUp();
    reset_fake_state();
    write_fake_file("plistbuddy.out", "1.5.1\n");
    checker_ = RecordingChecker{};
    idle_answers_.clear();
    asked_ = 0;
    row.arrange(*this);
    const auto p = prepare();
    ASSERT_FALSE(p);
    const auto dirs = update_dirs();
    if (row.dir_left) {
      ASSERT_EQ(dirs.size(), 1u);
    } else {
      EXPECT_TRUE(dirs.empty());
    }
    if (!row.message.empty()) {
      std::string want = row.message;
      // Puts the real directory in place of the five characters "{dir}". The row that uses it
      // expects exactly one directory, so dirs[0] is the right one.
      if (const auto at = want.find("{dir}"); at != std::string::npos && !dirs.empty())
        want.replace(at, 5, dirs[0]);
      EXPECT_EQ(p.error().message, want);
    }
    // Nothing installed changed on any refusal.
    EXPECT_TRUE(fs::is_empty("/Applications/Zandorix.app/Contents/MacOS"));
    // Backups belong in the update directory, not beside the installed list.
    EXPECT_FALSE(fs::exists(fs::path(kDaemonList).string() + ".bak"));
  }
}

}  // namespace
