/*
 * Tests the root update in stages: filling the script template, starting a program detached, the
 * procedure that checks an image and launches the script, and the script itself run against fakes.
 * The procedure never starts the script here: RecordingLauncher notes its path, launched_script()
 * returns it, and run_world() runs it. UpdateWorldTest holds the state: an OLD bundle installed, a
 * NEW one in the image, and queued answers for the hooks. Tests that loop over cases call SetUp()
 * and TearDown() for each one, because a run changes /Applications, /Library and /tmp.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "fixture.hpp"
#include "libzandorix/platform/macos/code_signature.hpp"
#include "libzandorix/platform/macos/update.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/user_db.hpp"
#include "script_world.hpp"
#include "temp_dir.hpp"
#include "zandorix/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace mac = libzandorix::platform::macos;
using test_support::read_file;
using test_support::write_file;
using namespace updater_test;

// Present after a rollback and absent after a commit; SetUp() removes it so that one run's marker
// cannot answer for the next.
const std::string kMarker = "/var/root/.zandorixupdate_failed";
const std::string kBundle = "/Applications/Zandorix.app";

// A set of values that pass the checks, so a test can spoil one and know which was refused. The
// backup and staging paths are derived from update_dir here, once: changing update_dir later
// leaves them as they are.
mac::UpdateScriptArgs sample_args() {
  mac::UpdateScriptArgs a;
  a.agent_plist = kAgentList;
  a.session_uids = "0 501";
  a.agent_label = "com.tindrak.Zandorix_server";
  a.app_name = "Zandorix";
  a.daemon_label = "com.tindrak.Zandorix_service";
  a.daemon_plist = kDaemonList;
  a.update_dir = "/tmp/.zandorixupdate-root-Ab3dEf";
  a.app_bundle = kBundle;
  a.daemon_plist_backup = a.update_dir + "/daemon_plist.bak";
  a.agent_plist_backup = a.update_dir + "/agent_plist.bak";
  a.staged_source = a.update_dir + "/Zandorix.app";
  a.image_gid = "4242";
  return a;
}

// The IPC group's gid in this namespace, as the update script gets it.
std::string ipc_gid() {
  // Looked up rather than fixed, as the number depends on the group database in force. A missing
  // group throws, so that no expectation is built on a wrong gid.
  const auto gid = macsys::system_user_db().gid_of_group(zandorix::build::kIpcGroup);
  if (!gid) throw std::runtime_error("no IPC group: " + gid.error().message);
  return std::to_string(*gid);
}

// Only an error from the runner throws. A program that ran and failed comes back with its exit
// status, which the caller has to check.
macsys::ProcessOutput run_tool(const std::string& path, std::vector<std::string> args) {
  macsys::ProcessRequest r;
  r.path = path;
  r.args = std::move(args);
  r.timeout = std::chrono::seconds(60);
  auto out = macsys::system_process_runner().run(r);
  if (!out) throw std::runtime_error(out.error().message);
  return *out;
}

// ---------------------------------------------------------------------------
// Filling the template

TEST(UpdateScriptRenderTest, EmbeddedTemplate_EveryValueFilledAndShellcheckClean) {
  EXPECT_TRUE(mac::update_script_template() ==
              read_file(std::string(ZANDORIX_SOURCE_DIR) + "/resources/update_script.sh"))
      << "stored byte for byte";
  const auto text = mac::render_update_script(sample_args());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(text->starts_with("#!/bin/sh\n"));
  EXPECT_EQ(text->find("{{"), std::string::npos);
  // The newlines on both sides pin the whole line, an unindented assignment with its value in
  // single quotes.
  EXPECT_NE(text->find("\nsession_uids='0 501'\n"), std::string::npos);
  EXPECT_NE(text->find("\nupdate_dir='/tmp/.zandorixupdate-root-Ab3dEf'\n"), std::string::npos);
  EXPECT_NE(text->find("\ntrap rollback_transaction EXIT\n"), std::string::npos);

  const test_support::TempDir dir("shellcheck");
  const std::string path = dir.str("zandorix_update.sh");
  write_file(path, *text);
  // The gcc format prints a line per finding, so a script without findings gives empty output as
  // well as status 0.
  const auto out = run_tool("/usr/bin/shellcheck", {"--format=gcc", path});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "");
}

// Whatever a path holds, the shell reads back exactly that text: no word
// splitting, no expansion, no command run.
TEST(UpdateScriptRenderTest, ValuesReachTheShellAsOneUnchangedWord) {
  const test_support::TempDir dir("quoting");
  const std::string witness = dir.str("ran");
  const std::string tricky =
      "/tmp/a b'c\"d$(touch " + witness + ")`touch " + witness + "`$HOME;*?[x]\\e";
  auto args = sample_args();
  args.update_dir = tricky;
  args.staged_source = tricky + "/Zandorix.app";
  // {{staged_source}} and {{app_name}} stand in this template without quotes, so the quoting has
  // to come from the renderer.
  const auto text = mac::render_update_script(
      // The uids are one value, split where the script uses it unquoted.
      "x={{update_dir}}\nu={{session_uids}}\nprintf '%s|' \"$x\" {{staged_source}} $u "
      "{{app_name}}\n",
      args);
  ASSERT_TRUE(text) << text.error().message;
  const auto out = run_tool("/bin/sh", {"-c", *text});
  EXPECT_EQ(out.status, 0) << out.err;
  // printf repeats its format for each argument: the two paths stay one word each, `0 501` splits
  // in two, and the name follows, which makes five fields.
  EXPECT_EQ(out.out, tricky + "|" + tricky + "/Zandorix.app|0|501|Zandorix|");
  EXPECT_FALSE(fs::exists(witness));
}

// One field at a time is spoiled in an otherwise valid set, and the error has to name that field's
// placeholder.
TEST(UpdateScriptRenderTest, UnsafeValues_RefusedNamingThePlaceholder) {
  using Field = std::string mac::UpdateScriptArgs::*;
  struct Row {
    std::string placeholder;
    Field field;
    std::vector<std::string> values;
  };
  // Empty, relative, with control characters, with DEL, and with bytes that are not UTF-8: each of
  // these must be refused for a path.
  const std::vector<std::string> bad_paths = {
      "", "tmp/x", "./x", "/tmp/a\nb", "/tmp/a\tb", "/tmp/\x1b[31m", "/tmp/\x7f", "/tmp/\xff\xfe"};
  // Names are held to more than paths: a space, a quote or a slash is refused, and so is a letter
  // outside ASCII, even in valid UTF-8. The test above shows that paths may hold spaces and
  // quotes.
  const std::vector<std::string> bad_names = {"",    "Zan dorix",       "a;b", "$(id)", "a/b",
                                              "a'b", "Zand\xc3\xb6rix", "a\nb"};
  // The uid list takes single spaces between numbers and none at the ends. An empty image_gid is
  // not among the bad values because it is allowed, as the end of the test shows; eleven digits
  // are too many for a 32-bit id.
  const std::vector<Row> rows = {
      {"agent_plist", &mac::UpdateScriptArgs::agent_plist, bad_paths},
      {"session_uids",
       &mac::UpdateScriptArgs::session_uids,
       {"", " 0", "0 ", "0  501", "0,501", "-1", "0\n501", "0;id", "abc"}},
      {"agent_label", &mac::UpdateScriptArgs::agent_label, bad_names},
      {"app_name", &mac::UpdateScriptArgs::app_name, bad_names},
      {"daemon_label", &mac::UpdateScriptArgs::daemon_label, bad_names},
      {"daemon_plist", &mac::UpdateScriptArgs::daemon_plist, bad_paths},
      {"update_dir", &mac::UpdateScriptArgs::update_dir, bad_paths},
      {"app_bundle", &mac::UpdateScriptArgs::app_bundle, bad_paths},
      {"daemon_plist_backup", &mac::UpdateScriptArgs::daemon_plist_backup, bad_paths},
      {"agent_plist_backup", &mac::UpdateScriptArgs::agent_plist_backup, bad_paths},
      {"staged_source", &mac::UpdateScriptArgs::staged_source, bad_paths},
      {"image_gid",
       &mac::UpdateScriptArgs::image_gid,
       {" 1", "1 ", "1 2", "-1", "+1", "a", "1;id", "12345678901", "$(id)"}},
  };
  for (const auto& row : rows) {
    for (const auto& value : row.values) {
      SCOPED_TRACE(row.placeholder + " = [" + value + "]");
      auto args = sample_args();
      args.*row.field = value;
      const auto text = mac::render_update_script(args);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message,
                "[root-update] unsafe update script value for " + row.placeholder);
    }
  }
  // The forms that are fine.
  auto args = sample_args();
  args.session_uids = "0";
  EXPECT_TRUE(mac::render_update_script(args));
  // 4294967295 is 2^32 - 1, the largest value of a 32-bit id, so the check must not stop at the
  // signed range.
  args.session_uids = "0 501 4294967295";
  EXPECT_TRUE(mac::render_update_script(args));
  args.image_gid = "";  // the executables keep root:wheel 755
  EXPECT_TRUE(mac::render_update_script(args));
  args.image_gid = "4294967295";
  EXPECT_TRUE(mac::render_update_script(args));
}

TEST(UpdateScriptRenderTest, DamagedTemplate_Refused) {
  for (const std::string tpl : {"a {{nope}} b", "a {{agent_plist b", "{{}}"}) {
    SCOPED_TRACE(tpl);
    const auto text = mac::render_update_script(tpl, sample_args());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "[root-update] update script template is damaged");
  }
  // Only `{{` opens a placeholder: single braces and a stray `}}` pass through unchanged.
  const auto plain = mac::render_update_script("no placeholders {x} }}", sample_args());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "no placeholders {x} }}");
}

// ---------------------------------------------------------------------------
// The detached start

TEST(DetachedLauncherTest, StartsInASessionOfItsOwnWithNothingOfOurs) {
  const test_support::TempDir dir("launch");
  // What the caller would leak if the launcher did not clean up: an ignored
  // SIGPIPE, a blocked signal, a descriptor without close-on-exec, a variable.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  // The mask in `previous` and the handler in `old_pipe` are put back right after the launch,
  // before the first assertion that could leave the test.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ::setenv("ZX_LAUNCH_MARKER", "leaked", 1);

  // A child reads the facts of the launched shell from /proc, so that no
  // redirection of the shell's own shows up in them.
  const std::string probe =
      "/bin/sh -c '"
      "ls /proc/$1/fd > \"$2/fds\"; "
      "readlink /proc/$1/fd/0 /proc/$1/fd/1 /proc/$1/fd/2 > \"$2/std\"; "
      "grep -E \"^(SigIgn|SigBlk)\" /proc/$1/status > \"$2/sig\"; "
      "tr \"\\0\" \"\\n\" < /proc/$1/environ > \"$2/env\"; "
      "ps -o pid=,pgid=,sid=,ppid= -p $1 > \"$2/ids\"; "
      "mv \"$2/ids\" \"$2/ids.done\"' probe $$ \"$1\"; exit 0";
  // After -c the next word is $0 and the directory is $1. The inner shell gets the outer one's pid
  // as $1 and the directory as $2, and reads /proc of its parent. The closing `exit 0` gives the
  // outer shell something left to do, so it is still there to be read.
  const auto launched =
      mac::system_detached_launcher().launch("/bin/sh", {"-c", probe, "sh", dir.str()});

  ::unsetenv("ZX_LAUNCH_MARKER");
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(launched) << launched.error().message;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // ids.done appears by a rename after the other files are written, so once it exists all of them
  // are complete.
  while (!fs::exists(dir.str("ids.done")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(dir.str("ids.done"))) << "the program never ran";

  // The leaked descriptor would show up as a fourth line.
  EXPECT_EQ(read_file(dir.str("fds")), "0\n1\n2\n");
  EXPECT_EQ(read_file(dir.str("std")), "/dev/null\n/dev/null\n/dev/null\n");
  // grep prints in the order of the status file, not of its pattern, so SigBlk comes first. The
  // caller's blocked SIGUSR1 or ignored SIGPIPE would leave a bit set.
  EXPECT_EQ(read_file(dir.str("sig")), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  std::istringstream ids(read_file(dir.str("ids.done")));
  long pid = 0, pgid = 0, sid = 0, ppid = 0;
  ids >> pid >> pgid >> sid >> ppid;
  EXPECT_GT(pid, 0);
  // Group and session ids equal to the pid mark a session leader, as after setsid().
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_NE(ppid, ::getpid());  // not a child of ours: nobody here waits for it
  const std::string env = read_file(dir.str("env"));
  EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("ZX_LAUNCH_MARKER"), std::string::npos) << env;
}

TEST(DetachedLauncherTest, ProgramThatCannotStart_ReportsTheSystemError) {
  const test_support::TempDir dir("launch");
  // A file without the execute bit is refused with EACCES, a missing one with ENOENT, and either
  // error has to reach the caller although the program would run detached.
  const std::string not_executable = dir.write("plain", "#!/bin/sh\n").string();
  const struct {
    std::string path;
    std::string message;
  } rows[] = {
      {dir.str("missing"), "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto launched = mac::system_detached_launcher().launch(row.path, {});
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, row.message);
  }
  const auto relative = mac::system_detached_launcher().launch("bin/sh", {});
  ASSERT_FALSE(relative);
}

// ---------------------------------------------------------------------------
// The procedure up to the launch, and the script run against the fake world

class RecordingLauncher : public mac::DetachedLauncher {
 public:
  qem_common::Result<void> answer;
  std::vector<std::pair<std::string, std::vector<std::string>>> launched;
  qem_common::Result<void> launch(const std::string& path,
                                  const std::vector<std::string>& args) override {
    // Noted before the answer is given, so a launch that is made to fail still counts as
    // attempted.
    launched.emplace_back(path, args);
    return answer;
  }
};

// Despite its name it gives back whatever `answer` holds: success by default, a refusal once a
// test stores an error there.
class AcceptingChecker : public mac::BundleSignatureChecker {
 public:
  qem_common::Result<void> answer;
  qem_common::Result<void> verify(const std::string&) const override { return answer; }
};

// Tests know only the prefix of an update directory, since the procedure picks the rest of the
// name. The result is a full list rather than a running walk, which lets SetUp() delete the
// entries while going through it.
std::vector<std::string> update_dirs() {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with(".zandorixupdate-root-"))
      found.push_back(e.path());
  return found;
}

// Any file or folder below `root` that its group or others may write.
std::vector<std::string> group_or_other_writable(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // 022 is the write bit of the group (020) and of others (002): 0775 is listed, 0755 is not.
    // lstat() judges an entry itself, not what a link leads to, and `root` itself is not visited.
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && (st.st_mode & 022) != 0) found.push_back(e.path());
  }
  return found;
}

// Puts a whole update together: fakes for the system tools, an installed bundle and job lists that
// say OLD, and an image that says NEW. Those words are what the tests read afterwards to tell
// which version is in place. A test sets the queued answers, calls update(), takes the script from
// launched_script() and may run it with run_world().
class UpdateWorldTest : public NamespaceTest {
 protected:
  // Also called at the start of each case by the tests that loop, so it clears away what an
  // earlier case left as well as building the starting state. The answer queues, the counters and
  // the recorder are not reset here; the loops do that where they depend on it.
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    install_fake("hdiutil.sh", "/usr/bin/hdiutil");
    install_fake("ditto.sh", "/usr/bin/ditto");
    install_fake("PlistBuddy.sh", "/usr/libexec/PlistBuddy");
    // The old binds go before new ones are made, otherwise a second SetUp() without a TearDown()
    // between would stack mounts on the same paths.
    binds_.clear();
    binds_.push_back(
        std::make_unique<BoundFile>(script_fake("launchctl.sh"), "/usr/bin/launchctl"));
    binds_.push_back(std::make_unique<BoundFile>(script_fake("xattr.sh"), "/usr/bin/xattr"));
    binds_.push_back(std::make_unique<BoundFile>(script_fake("open.sh"), "/usr/bin/open"));
    for (const auto& d : update_dirs()) fs::remove_all(d);
    // Sockets left in these folders would satisfy the world's wait before the new processes
    // listen.
    for (const auto& e : fs::directory_iterator("/tmp"))
      if (e.path().filename().string().starts_with("Zandorix-")) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator("/Applications")) fs::remove_all(e.path());
    for (const char* d : {"/Library/LaunchDaemons", "/Library/LaunchAgents"}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    fs::remove(kMarker);

    write_bundle_programs(kBundle, "OLD", 0755);
    write_file(kBundle + "/Contents/Info.plist", "old");
    write_file(kDaemonList, "OLD daemon list\n");
    write_file(kAgentList, "OLD agent list\n");

    // The image's bundle comes with loose owners' modes, as a disk image may.
    image_ = std::make_unique<test_support::TempDir>("image");
    const std::string app = image_->str("Zandorix.app");
    write_bundle_programs(app, "NEW", 0777);
    write_file(app + "/Contents/Info.plist", "new");
    ::chmod((app + "/Contents/Info.plist").c_str(), 0666);
    ::chmod((app + "/Contents").c_str(), 0777);
    // The version has to match the one update() passes; the other number returns in the script's
    // `login/100008` call.
    write_fake_file("plistbuddy.out", "1.5.1\n");
    write_fake_file("asid", "100008");
  }

  // Unmounts the fakes, including those a case added, before the next SetUp() installs files at
  // the same paths.
  void TearDown() override { binds_.clear(); }

  mac::UpdateHooks hooks() {
    mac::UpdateHooks h;
    // Answers come from idle_ in order and turn to true when it runs out: with {true, true, false}
    // the third question is told busy and a fourth would be told idle. The counter rises either
    // way.
    h.no_active_session = [this] {
      const bool idle = idle_asked_ < idle_.size() ? idle_[idle_asked_] : true;
      ++idle_asked_;
      return idle;
    };
    h.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    h.session_uids = [this] {
      // The last set repeats when the list is used up, so uid_sets_ must not be empty.
      const auto& uids = uid_asked_ < uid_sets_.size() ? uid_sets_[uid_asked_] : uid_sets_.back();
      ++uid_asked_;
      return uids;
    };
    return h;
  }

  // The fake checker and launcher are in force only while this call runs.
  qem_common::Result<void> update() {
    const mac::ScopedBundleSignatureChecker checker(checker_);
    const mac::ScopedDetachedLauncher launcher(launcher_);
    return mac::detail::update_from_dmg(image_->str(), "1.5.1", hooks());
  }

  // The script the procedure started; the test fails when there is none.
  std::string launched_script() {
    // An EXPECT with an early return, since the fatal ASSERT macros work only in functions that
    // return void.
    EXPECT_EQ(launcher_.launched.size(), 1u);
    if (launcher_.launched.size() != 1) return "";
    const auto& [path, args] = launcher_.launched[0];
    EXPECT_EQ(path, "/bin/bash");
    EXPECT_EQ(args.size(), 1u);
    return args.empty() ? "" : args[0];
  }

  static std::string script_log(const std::string& dir) {
    return read_file(dir + "/zandorix_root_update.log");
  }

  // What a rollback must leave: the old bundle, the old lists, the old jobs
  // running, the marker, and the update directory with its log.
  void expect_rolled_back(const WorldOutcome& out, const std::string& dir) {
    // Not tied to one number: a failed step ends with 1, a signal with 128 plus its number.
    EXPECT_NE(out.status, 0);
    EXPECT_NE(read_file(kBundle + "/Contents/MacOS/service").find("\nV=OLD\n"), std::string::npos);
    EXPECT_EQ(read_file(kBundle + "/Contents/Info.plist"), "old");
    EXPECT_FALSE(fs::exists(kBundle + ".bak"));
    EXPECT_FALSE(fs::exists(kBundle + ".failed-update"));
    EXPECT_EQ(read_file(kDaemonList), "OLD daemon list\n");
    EXPECT_EQ(read_file(kAgentList), "OLD agent list\n");
    EXPECT_TRUE(fs::exists(kMarker));
    EXPECT_TRUE(fs::exists(dir));
    // Compared as a whole: an `OLD Zandorix 501` without --server would be the user's window,
    // which a rollback does not reopen. Being a set, it does not show two equal processes.
    EXPECT_EQ(out.running, (std::set<std::string>{"OLD Zandorix 0 --server",
                                                  "OLD Zandorix 501 --server", "OLD service 0"}));
    EXPECT_NE(script_log(dir).find("[root-update] Rollback daemon and agents verified healthy\n"),
              std::string::npos)
        << script_log(dir);
  }

  // Open to the rows of the tables, which arrange their case on the fixture.
 public:
  std::unique_ptr<test_support::TempDir> image_;
  std::vector<std::unique_ptr<BoundFile>> binds_;
  AcceptingChecker checker_;
  RecordingLauncher launcher_;
  std::vector<bool> idle_;
  std::size_t idle_asked_ = 0;
  // Two different sets stand for a login or a switch of users while the update is being prepared.
  std::vector<std::vector<std::uint32_t>> uid_sets_{{0, 501}};
  std::size_t uid_asked_ = 0;
  std::vector<std::chrono::milliseconds> slept_;
};

TEST_F(UpdateWorldTest, GoodImage_ScriptWrittenAndStartedDetached) {
  const auto done = update();
  ASSERT_TRUE(done) << done.error().message;
  const auto dirs = update_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string script = launched_script();
  EXPECT_EQ(script, dirs[0] + "/zandorix_update.sh");
  struct stat st {};
  ASSERT_EQ(::lstat(script.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(st.st_uid, 0u);

  // Filled in here rather than taken from sample_args(), because the paths depend on the directory
  // found above and the gid on this system. The whole file is then compared with a fresh
  // rendering.
  mac::UpdateScriptArgs want;
  want.agent_plist = kAgentList;
  want.session_uids = "0 501";
  want.agent_label = "com.tindrak.Zandorix_server";
  want.app_name = "Zandorix";
  want.daemon_label = "com.tindrak.Zandorix_service";
  want.daemon_plist = kDaemonList;
  want.update_dir = dirs[0];
  want.app_bundle = kBundle;
  want.daemon_plist_backup = dirs[0] + "/daemon_plist.bak";
  want.agent_plist_backup = dirs[0] + "/agent_plist.bak";
  want.staged_source = dirs[0] + "/Zandorix.app";
  want.image_gid = ipc_gid();
  EXPECT_EQ(read_file(script), mac::render_update_script(want).value());

  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000)});
  // The table of last checks below shows where the later questions fall: the third before the
  // script is written, the fourth after it.
  EXPECT_EQ(idle_asked_, 4u);
  EXPECT_EQ(uid_asked_, 2u);
  // Nothing installed changed yet.
  EXPECT_EQ(read_file(kDaemonList), "OLD daemon list\n");
  EXPECT_EQ(read_file(kBundle + "/Contents/Info.plist"), "old");
}

// A staged bundle without the maker's signature: no script is ever written or
// started, and nothing of the update is kept.
TEST_F(UpdateWorldTest, UnsignedBundle_NoScriptWrittenOrStarted) {
  // The refusal passes through unchanged. Unlike the last checks below, it leaves no update
  // directory behind.
  checker_.answer = qem_common::make_error("[root-update] update bundle is not signed: x");
  const auto done = update();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "[root-update] update bundle is not signed: x");
  EXPECT_TRUE(launcher_.launched.empty());
  EXPECT_TRUE(update_dirs().empty());
  EXPECT_EQ(read_file(kBundle + "/Contents/Info.plist"), "old");
}

// The last checks before the launch: each refusal leaves the directory for the
// stale clean-up and starts nothing.
TEST_F(UpdateWorldTest, LastChecks_RefuseAndLaunchNothing) {
  // `script_written` tells how far the procedure got: a refusal right after the pause comes before
  // the script is written, the others after it.
  struct Row {
    std::string name;
    std::function<void(UpdateWorldTest&)> arrange;
    std::string message;
    bool script_written;
  };
  const std::vector<Row> rows = {
      {"session during the pause",
       [](auto& t) {
         t.idle_ = {true, true, false};
       },
       "[root-update] active session started before update launch", false},
      {"user logged in",
       [](auto& t) {
         t.uid_sets_ = {{0, 501}, {0, 501, 502}};
       },
       "[root-update] GUI session set changed before update launch", true},
      {"user switched",
       [](auto& t) {
         // The number of users stays two, so comparing counts would miss this one.
         t.uid_sets_ = {{0, 501}, {0, 502}};
       },
       "[root-update] GUI session set changed before update launch", true},
      {"session before the launch",
       [](auto& t) {
         t.idle_ = {true, true, true, false};
       },
       "[root-update] active session started before update launch", true},
      {"launch fails",
       [](auto& t) {
         t.launcher_.answer = qem_common::make_error("No such file or directory (os error 2)");
       },
       "No such file or directory (os error 2)", true},
      {"chmod fails",
       [](auto& t) {
         // Kept in binds_ so that TearDown() takes it off again; left in place, /usr/bin/chmod
         // would go on failing for later tests.
         t.binds_.push_back(
             std::make_unique<BoundFile>(script_fake("failing.sh"), "/usr/bin/chmod"));
       },
       "[root-update] failed to make update script executable: exit status: 1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has called SetUp() once already. This call puts back what the case before it
    // changed, and the lines below reset the recorder and the queues, which SetUp() leaves alone.
    SetUp();
    launcher_ = RecordingLauncher{};
    idle_.clear();
    idle_asked_ = 0;
    uid_sets_ = {{0, 501}};
    uid_asked_ = 0;
    row.arrange(*this);
    const auto done = update();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, row.message);
    // Only the failing launch itself was attempted.
    EXPECT_EQ(launcher_.launched.size(), row.name == "launch fails" ? 1u : 0u);
    const auto dirs = update_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(fs::exists(dirs[0] + "/zandorix_update.sh"), row.script_written);
    EXPECT_EQ(read_file(kBundle + "/Contents/Info.plist"), "old");
    TearDown();
  }
}

// With the shell the service starts it with, and with a plain POSIX shell.
TEST_F(UpdateWorldTest, ScriptRun_SwapsTheBundleAndRestartsTheJobs) {
  for (const std::string shell : {"/bin/bash", "/bin/sh"}) {
    SCOPED_TRACE(shell);
    SetUp();
    launcher_ = RecordingLauncher{};
    ASSERT_TRUE(update());
    const std::string script = launched_script();
    // The script lies directly in the update directory, so its parent names the folder that a
    // commit must remove and a rollback must keep.
    const std::string dir = fs::path(script).parent_path();
    const auto out = run_world({.script = script, .shell = shell});
    ASSERT_EQ(out.status, 0) << fake_file("script.stderr") << script_log(dir);

    // The new bundle is in place, hardened before it ever ran from there.
    EXPECT_EQ(read_file(kBundle + "/Contents/Info.plist"), "new");
    EXPECT_FALSE(fs::exists(kBundle + ".bak"));
    EXPECT_FALSE(fs::exists(kBundle + ".failed-update"));
    EXPECT_EQ(fake_file("write-plists.calls"), "NEW\n");
    // The modes noted when the new binary wrote its lists, from an image that came with 0777 and
    // 0666: the bundle is 755, its Info.plist 644, and the two executables carry the IPC group
    // with the set-group-ID bit.
    EXPECT_EQ(fake_file("write-plists.modes"),
              "0:0 755 /Applications/Zandorix.app\n"
              "0:" + ipc_gid() + " 2755 /Applications/Zandorix.app/Contents/MacOS/service\n"
              "0:" + ipc_gid() + " 2755 /Applications/Zandorix.app/Contents/MacOS/Zandorix\n"
              "0:0 644 /Applications/Zandorix.app/Contents/Info.plist\n");
    EXPECT_EQ(group_or_other_writable(kBundle), std::vector<std::string>{});
    // The attribute is taken off the staged copy, before the bundle reaches /Applications.
    EXPECT_EQ(fake_file("xattr.calls"), "-r -d com.apple.quarantine " + dir + "/staged.app\n");
    // The lists are the new binary's; the jobs run the new version.
    EXPECT_EQ(read_file(kDaemonList), "NEW daemon list\n");
    EXPECT_EQ(read_file(kAgentList), "NEW agent list\n");
    EXPECT_EQ(out.running, (std::set<std::string>{"NEW Zandorix 0 --server",
                                                  "NEW Zandorix 501 --server", "NEW service 0"}));
    // The user who had a window open gets it back; committed, so no marker, and the
    // update directory is gone.
    EXPECT_EQ(fake_file("asuser.calls"), "501 open -a /Applications/Zandorix.app\n");
    EXPECT_EQ(fake_file("open.calls"), "-a /Applications/Zandorix.app\n");
    EXPECT_FALSE(fs::exists(kMarker));
    EXPECT_FALSE(fs::exists(dir));
    // The login window's agent went through its own domains.
    const std::string calls = fake_file("launchctl.calls");
    EXPECT_NE(calls.find("bootout login/100008/com.tindrak.Zandorix_server\n"), std::string::npos);
    EXPECT_NE(calls.find("load -w -S LoginWindow " + kAgentList + "\n"), std::string::npos);
    EXPECT_NE(calls.find("bootstrap gui/501 " + kAgentList + "\n"), std::string::npos);
    TearDown();
  }
}

// The set-id bits of the installed bundle are the script's alone. A release host
// that adds set-user-ID or set-group-ID bits to signed files (the signature covers
// contents, not modes), with a chown that keeps them as macOS's does: none survives
// the swap. Then the Linux form makes exactly the two executables root:<IPC group>
// 2755; the macOS form (no group) leaves them root:wheel 755.
TEST_F(UpdateWorldTest, ScriptRun_SetIdBitsOfTheImageNeverInstalled) {
  fs::create_directories(kScriptWork);
  // Copied while /usr/bin/chown is still the real one; once macos_chown.sh is bound over it below,
  // a copy would be the fake.
  const std::string real_chown = std::string(kScriptWork) + "/real-chown";
  if (!fs::exists(real_chown)) fs::copy_file("/usr/bin/chown", real_chown);
  ::chmod(real_chown.c_str(), 0755);
  for (const std::string form : {"linux", "macos"}) {
    SCOPED_TRACE(form);
    SetUp();
    launcher_ = RecordingLauncher{};
    const std::string app = image_->str("Zandorix.app");
    // A set-user-ID helper in a set-group-ID folder joins the executables, which get 06777 and
    // 04777 below: 04000 is set-user-ID, 02000 set-group-ID, 06000 both.
    fs::create_directories(app + "/Contents/Resources");
    write_file(app + "/Contents/Resources/helper", "#!/bin/sh\n");
    ASSERT_TRUE(fs::exists(app + "/Contents/Resources/helper"));
    ::chmod((app + "/Contents/Resources/helper").c_str(), 04755);
    ::chmod((app + "/Contents/Resources").c_str(), 02755);
    ::chmod((app + "/Contents/MacOS/service").c_str(), 06777);
    ::chmod((app + "/Contents/MacOS/Zandorix").c_str(), 04777);
    ASSERT_TRUE(update());
    const std::string script = launched_script();
    const std::string dir = fs::path(script).parent_path();
    if (form == "macos") {
      // The same script as that form's service writes it: no group.
      const std::string text = read_file(script);
      const std::string line = "\nimage_gid='" + ipc_gid() + "'\n";
      // Without a match, find() would return npos and the edit below would cut the text in the
      // wrong place.
      ASSERT_NE(text.find(line), std::string::npos);
      write_file(script, text.substr(0, text.find(line)) + "\nimage_gid=''\n" +
                             text.substr(text.find(line) + line.size()));
    }
    // Bound after update(), so it acts on the script and not on the procedure that wrote it.
    binds_.push_back(std::make_unique<BoundFile>(script_fake("macos_chown.sh"), "/usr/bin/chown"));
    const auto out = run_world({.script = script, .shell = "/bin/bash"});
    ASSERT_EQ(out.status, 0) << fake_file("script.stderr") << script_log(dir);
    ASSERT_EQ(read_file(kBundle + "/Contents/Info.plist"), "new");

    std::map<std::string, std::string> set_id;  // path below the bundle -> "uid:gid mode"
    for (const auto& e : fs::recursive_directory_iterator(kBundle)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      // 06000 picks entries with either set-id bit. For the service program in the Linux form the
      // entry reads `0:<gid> 2755`.
      if ((st.st_mode & 06000) != 0)
        set_id[e.path().string().substr(kBundle.size())] =
            fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
    }
    std::map<std::string, std::string> want;
    if (form == "linux")
      want = {{"/Contents/MacOS/service", "0:" + ipc_gid() + " 2755"},
              {"/Contents/MacOS/Zandorix", "0:" + ipc_gid() + " 2755"}};
    EXPECT_EQ(set_id, want);
    // The map holds only entries with set-id bits, so the plain 755 of the macOS form needs a look
    // of its own.
    struct stat st {};
    ASSERT_EQ(::stat((kBundle + "/Contents/MacOS/service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, form == "linux" ? 02755u : 0755u);
    EXPECT_EQ(group_or_other_writable(kBundle), std::vector<std::string>{});
    TearDown();
  }
}

// Without the group of the installed executables the update stops before anything
// is made: an installed product could never be let onto the protected channel.
TEST_F(UpdateWorldTest, NoGroupForTheInstalledExecutables_RefusedBeforeAnythingIsMade) {
  // gid_of_group is not overridden, so the base class answers it, and the test holds only if that
  // answer is an error.
  struct NoGroups : macsys::UserDb {
    std::uint32_t real_uid() const override { return 0; }
    std::uint32_t effective_uid() const override { return 0; }
    macsys::Result<std::string> home_of(std::uint32_t) const override { return "/var/root"; }
    macsys::Result<std::string> name_of(std::uint32_t) const override { return "root"; }
  } db;
  const macsys::ScopedUserDb scoped(db);
  const auto done = update();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            std::string("[root-update] group of the installed executables does not exist: ") +
                zandorix::build::kIpcGroup);
  EXPECT_TRUE(update_dirs().empty());
  EXPECT_TRUE(launcher_.launched.empty());
}

// A failure at each step of the swap: the script names it, rolls back and loses
// nothing.
TEST_F(UpdateWorldTest, ScriptRun_FailureAtEachStepRollsBack) {
  // `arrange` runs between update() and run_world(), so it disturbs the script and not the
  // procedure before it; `line` is what the log must contain, ended by a newline.
  struct Row {
    std::string name;
    std::function<void(UpdateWorldTest&, const std::string& dir, WorldSpec&)> arrange;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"agent not running before",
       [](auto&, const std::string&, WorldSpec& w) {
         // Agent 501 is not started, though the script was rendered for `0 501`, so the readiness
         // check fails before anything is shut down. The rollback check still wants both agents
         // running at the end.
         w.agents = {0};
         w.windows = {};  // the rollback reopens no window, so none is open here
       },
       "[root-update] old LaunchAgent readiness check failed before shutdown"},
      {"staging path taken",
       [](auto&, const std::string& dir, WorldSpec&) {
         fs::create_directories(dir + "/staged.app");
       },
       "[root-update] staged bundle path already exists, aborting"},
      {"ditto fails",
       [](auto& t, const std::string&, WorldSpec&) {
         t.binds_.push_back(
             std::make_unique<BoundFile>(script_fake("failing.sh"), "/usr/bin/ditto"));
       },
       "[root-update] ditto failed, aborting update"},
      {"staged copy incomplete",
       [](auto&, const std::string& dir, WorldSpec&) {
         // Taken out of the source after the signature check has passed, so only the script's own
         // validation can notice.
         fs::remove(dir + "/Zandorix.app/Contents/Info.plist");
       },
       "[root-update] staged bundle validation failed, aborting"},
      {"chown fails",
       [](auto& t, const std::string&, WorldSpec&) {
         t.binds_.push_back(
             std::make_unique<BoundFile>(script_fake("failing.sh"), "/usr/bin/chown"));
       },
       "[root-update] chown failed, restoring backup"},
      {"new binary cannot write its lists",
       [](auto&, const std::string&, WorldSpec&) { write_fake_file("write-plists.fail", ""); },
       "[root-update] CRITICAL: new binary failed to write plists\n"
       "Failed to write plists: no space left"},
      {"new binary hangs writing its lists",
       [](auto&, const std::string&, WorldSpec&) { write_fake_file("write-plists.hang", ""); },
       "[root-update] CRITICAL: new binary failed to write plists"},
      {"daemon does not load",
       [](auto&, const std::string&, WorldSpec&) {
         // Both ways of loading the daemon fail, but for NEW alone: the rollback must still be
         // able to start the old one.
         write_fake_file("fail/load-daemon", "NEW");
         write_fake_file("fail/bootstrap-system", "NEW");
       },
       "[root-update] CRITICAL: daemon reload failed, restoring backup"},
      {"new daemon never comes up",
       [](auto&, const std::string&, WorldSpec&) { write_fake_file("NEW.daemon-dies", ""); },
       "[root-update] CRITICAL: daemon failed readiness check, restoring"},
      {"daemon ends before the commit",
       [](auto&, const std::string&, WorldSpec&) { write_fake_file("NEW.agent-stops-daemon", ""); },
       "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"},
      {"new agent never comes up",
       [](auto&, const std::string&, WorldSpec&) { write_fake_file("NEW.agent-dies", ""); },
       "[root-update] CRITICAL: agent bootstrap failed, rolling back"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    launcher_ = RecordingLauncher{};
    ASSERT_TRUE(update());
    const std::string script = launched_script();
    const std::string dir = fs::path(script).parent_path();
    WorldSpec spec{script};
    row.arrange(*this, dir, spec);
    const auto out = run_world(spec);
    // Told apart from a failed script, because -1 would also pass the `not 0` check of the
    // rollback.
    ASSERT_NE(out.status, -1) << "the world did not come up";
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(script_log(dir).find(row.line + "\n"), std::string::npos) << script_log(dir);
    expect_rolled_back(out, dir);
    EXPECT_EQ(fake_file("asuser.calls"), "");  // windows are reopened only after a commit
    TearDown();
  }
}

// A hang-up, an interrupt or a termination after the bundle was swapped: the trap
// rolls back as on any failure.
TEST_F(UpdateWorldTest, ScriptRun_SignalAfterTheSwapRollsBack) {
  // The shell convention of 128 plus the signal number: HUP is 1, INT 2 and TERM 15, giving 129,
  // 130 and 143.
  for (const auto& [signal, status, shell] :
       {std::tuple{"HUP", 129, "/bin/bash"}, std::tuple{"INT", 130, "/bin/bash"},
        std::tuple{"TERM", 143, "/bin/bash"}, std::tuple{"HUP", 129, "/bin/sh"},
        std::tuple{"INT", 130, "/bin/sh"}, std::tuple{"TERM", 143, "/bin/sh"}}) {
    SCOPED_TRACE(std::string(signal) + " " + shell);
    SetUp();
    launcher_ = RecordingLauncher{};
    ASSERT_TRUE(update());
    const std::string script = launched_script();
    const std::string dir = fs::path(script).parent_path();
    // The signal goes out while the new binary is asked for its lists, a point at which the bundle
    // is already swapped and the commit has not happened.
    write_fake_file("write-plists.signal", signal);
    const auto out = run_world({.script = script, .shell = shell});
    EXPECT_EQ(out.status, status);
    EXPECT_EQ(fake_file("write-plists.calls"), "NEW\n");  // the swap had happened
    // The whole log is one line: a signal is not reported as a failed step, and the rollback adds
    // only its result.
    EXPECT_EQ(script_log(dir), "[root-update] Rollback daemon and agents verified healthy\n");
    expect_rolled_back(out, dir);
    TearDown();
  }
}

// A left-over parking place for the failed bundle: the rollback cannot vacate the
// new bundle, keeps it (and the backup) and says the restoration failed.
TEST_F(UpdateWorldTest, ScriptRun_ParkingPlaceTaken_RollbackReportsFailure) {
  ASSERT_TRUE(update());
  const std::string script = launched_script();
  const std::string dir = fs::path(script).parent_path();
  // Made after update() and before the run, at the very path where the rollback wants to put the
  // new bundle.
  fs::create_directories(kBundle + ".failed-update");
  write_fake_file("write-plists.fail", "");
  const auto out = run_world({script});
  EXPECT_EQ(out.status, 1);
  const std::string log = script_log(dir);
  EXPECT_NE(log.find("[root-update] CRITICAL: could not vacate failed bundle safely\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("[root-update] CRITICAL: rollback restoration failed\n")) << log;
  // The new bundle stays where it was and the old one stays in .bak, while the job lists are
  // restored all the same. expect_rolled_back() does not fit here, as it wants both side folders
  // gone and the old bundle back.
  EXPECT_EQ(read_file(kBundle + "/Contents/Info.plist"), "new");
  EXPECT_EQ(read_file(kBundle + ".bak/Contents/Info.plist"), "old");
  EXPECT_EQ(read_file(kDaemonList), "OLD daemon list\n");
  EXPECT_TRUE(fs::exists(kMarker));
}

}  // namespace
