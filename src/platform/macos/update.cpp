/*
 * Replaces the installed application with one from a disk image while no session is active.
 * Preparation creates an update directory, copies the bundle into it, checks tree, signature and
 * version, and backs up both launchd lists. The second stage fills a shell script template with
 * the resulting paths and labels, writes it into that directory and starts it detached from this
 * process. Session checks and the pause come in as hooks, and the checks are repeated because a
 * session may start between steps. Success means that the script was started, not that the update
 * has finished.
 */
#include "libzandorix/platform/macos/update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include "libzandorix/platform/macos/bundle.hpp"
#include "libzandorix/platform/macos/code_signature.hpp"
#include "libzandorix/platform/macos/sessions.hpp"
#include "macsys/file_write.hpp"
#include "macsys/os_error.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/user_db.hpp"
#include "qem_common/ascii.hpp"
#include "qem_common/utf8.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"
#include "zandorix/build_settings.hpp"

namespace libzandorix::platform::macos {

namespace {

namespace fs = std::filesystem;
using macsys::os_error;
using macsys::os_error_text;
using qem_common::Result;

constexpr std::string_view kLogTarget = "libzandorix::platform::macos";
constexpr std::chrono::milliseconds kToolTimeout{10'000};
// Lets a session that was about to start show up before the last checks.
constexpr std::chrono::milliseconds kLaunchPause{3'000};

using qem_common::is_valid_utf8;
using qem_common::lossy_utf8;

std::string trim(std::string_view s) { return std::string(qem_common::trim_ascii_space(s)); }

// Returns the error text, or nothing on success. A directory that is already gone counts as
// success.
std::optional<std::string> remove_tree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return os_error_text(ec.value());
  return std::nullopt;
}

// Used where another refusal is about to be returned: a failed removal is only logged and does not
// hide that refusal.
void remove_tree_logged(const std::string& dir) {
  if (auto err = remove_tree(dir))
    ZLOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", dir, *err);
}

// Reads the staged bundle's short version; the update directory goes on every
// refusal here.
Result<void> check_staged_version(const UpdatePaths& p, const std::string& expected) {
  const std::string info = p.staged_source + "/Contents/Info.plist";
  auto out = macsys::run_program(kPlistBuddyPath, {"-c", "Print :CFBundleShortVersionString", info},
                                 kToolTimeout);
  if (!out) return std::unexpected(std::move(out.error()));
  // Collects the reason, and empty means accepted. The order matters: the exit status is looked at
  // before the output, and the output is checked as UTF-8 before it is trimmed or put into a
  // message.
  std::string refusal;
  if (out->status != 0) {
    refusal = "[root-update] failed to read staged bundle version: " + trim(lossy_utf8(out->err));
  } else if (!is_valid_utf8(out->out)) {
    refusal = "[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence";
  } else if (const std::string found = trim(out->out); found.empty()) {
    refusal = "[root-update] staged bundle version is empty";
  } else if (found != expected) {
    refusal = fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}",
                          expected, found);
  }
  if (refusal.empty()) return {};
  remove_tree_logged(p.update_dir);
  return qem_common::make_error(refusal);
}

// Explicit ASCII ranges keep the answer independent of the locale.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Slashes, spaces, quotes and an empty text are refused, so an accepted name stays within one path
// component and one shell word.
bool is_safe_name(std::string_view v) {
  if (v.empty()) return false;
  for (const char c : v)
    if (!is_name_char(c)) return false;
  return true;
}

// Absolute, valid UTF-8 and without control characters: the value then stays one
// word once quoted, and a log or a terminal shows it as it is.
bool is_safe_path(std::string_view v) {
  if (v.empty() || v.front() != '/' || !is_valid_utf8(v)) return false;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Decimal numbers joined by single spaces, at least one.
bool is_uid_list(std::string_view v) {
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
  // Holds the previous character to catch doubled spaces: "0 501" passes, "0  501" does not. The
  // start value cannot cause a refusal, as a leading space was already turned away.
  char prev = ' ';
  for (const char c : v) {
    if (c == ' ' && prev == ' ') return false;
    if (c != ' ' && (c < '0' || c > '9')) return false;
    prev = c;
  }
  return true;
}

// One word for the shell whatever the text: single quotes, each quote closed,
// escaped and reopened.
std::string shell_quote(std::string_view v) {
  // For example it's becomes 'it'\''s', and an empty text becomes '', which is still one word.
  std::string out = "'";
  for (const char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// Selects the check that a script value must pass before it is put into the template.
enum class ValueKind { Path, Name, Uids, OptionalNumber };

// Ties a template name to the field that fills it. The member pointer lets one table drive both
// the check of the values and their insertion.
struct Placeholder {
  std::string_view name;
  ValueKind kind;
  const std::string UpdateScriptArgs::*value;
};

// A new script argument needs a row here, or a template that uses it is refused as damaged. The
// array size must equal the number of rows: a spare element would hold a null member pointer,
// which the renderer would follow.
constexpr std::array<Placeholder, 12> kPlaceholders{{
    {"agent_plist", ValueKind::Path, &UpdateScriptArgs::agent_plist},
    {"session_uids", ValueKind::Uids, &UpdateScriptArgs::session_uids},
    {"agent_label", ValueKind::Name, &UpdateScriptArgs::agent_label},
    {"app_name", ValueKind::Name, &UpdateScriptArgs::app_name},
    {"daemon_label", ValueKind::Name, &UpdateScriptArgs::daemon_label},
    {"daemon_plist", ValueKind::Path, &UpdateScriptArgs::daemon_plist},
    {"update_dir", ValueKind::Path, &UpdateScriptArgs::update_dir},
    {"app_bundle", ValueKind::Path, &UpdateScriptArgs::app_bundle},
    {"daemon_plist_backup", ValueKind::Path, &UpdateScriptArgs::daemon_plist_backup},
    {"agent_plist_backup", ValueKind::Path, &UpdateScriptArgs::agent_plist_backup},
    {"staged_source", ValueKind::Path, &UpdateScriptArgs::staged_source},
    {"image_gid", ValueKind::OptionalNumber, &UpdateScriptArgs::image_gid},
}};

bool value_is_safe(ValueKind kind, std::string_view v) {
  switch (kind) {
    case ValueKind::Path: return is_safe_path(v);
    case ValueKind::Name: return is_safe_name(v);
    case ValueKind::Uids: return is_uid_list(v);
    case ValueKind::OptionalNumber:
      // Empty is allowed. Ten digits is the length of 4294967295, the largest 32-bit id; the
      // length is limited here, not the value.
      return v.empty() || (v.size() <= 10 && v.find_first_not_of("0123456789") == v.npos);
  }
  return false;
}

// Gives the form that is_uid_list accepts, so 0 and 501 become "0 501". An empty list gives an
// empty text, which that check refuses.
std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (const std::uint32_t uid : uids) {
    if (!out.empty()) out += ' ';
    out += std::to_string(uid);
  }
  return out;
}

// Writes the whole text to a file that must not exist yet; a file left half-written
// is removed again.
Result<void> write_new_file(const std::string& path, std::string_view text) {
  int fd = -1;
  do {
    // O_EXCL makes the open fail if anything already has this name, a symbolic link included, so
    // existing content is never overwritten.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  int err = 0;
  if (auto written = macsys::write_all(fd, text); !written) {
    // A write that takes nothing is reported as a full medium.
    err = written.error().kind == qem_common::ErrorKind::WriteZero ? ENOSPC : errno;
  }
  // A failed close counts as a failed write, since a delayed write error may show up only here. An
  // earlier error is kept, and an interrupted close is not treated as a failure.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

// Starts a program that outlives this process, yet still tells the caller whether the exec worked.
// The launch method does the forks and waits for the report; start_program runs in the grandchild
// and either becomes the program or reports its errno.
class SystemDetachedLauncher final : public DetachedLauncher {
 public:
  Result<void> launch(const std::string& path, const std::vector<std::string>& args) override {
    // execve does not search PATH, and a relative path would depend on the current directory.
    if (path.empty() || path.front() != '/')
      return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                    "program path is not absolute: " + path);
    // Everything the children need is built before the fork: between fork and exec
    // they only make system calls.
    std::vector<std::string> argv_store;
    argv_store.push_back(path);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv_store, so that vector must be complete before
    // this loop and must not change afterwards.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program gets only these two variables; nothing from this process's environment is passed
    // on.
    std::array<std::string, 2> env_store{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    std::array<char*, 3> envp{env_store[0].data(), env_store[1].data(), nullptr};

    // The exec's outcome comes back through a pipe that the exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    // Two forks: the middle child ends at once and is reaped here, so the program
    // is nobody's child of ours and never lingers as a zombie of this process.
    const pid_t middle = ::fork();
    if (middle < 0) {
      // Saved first, because the close calls below may overwrite errno.
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return std::unexpected(os_error(err));
    }
    if (middle == 0) {
      const pid_t program = ::fork();
      // The middle child reports its own failed fork through the same pipe, so the caller sees it
      // just like a failed exec.
      if (program < 0) {
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(1);
      }
      if (program == 0) start_program(path.c_str(), argv.data(), envp.data(), report[1]);
      ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    // The middle child exits right after its fork, so this wait does not last as long as the
    // program runs.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got = 0;
    // Blocks until an errno value arrives or the last write end is closed. Our own copy is already
    // closed; if it were still open, a successful exec would never show up as end of file and this
    // read would hang.
    do {
      got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A full int is the errno of the step that failed; zero bytes mean that the exec closed the
    // pipe and the program is running.
    if (got == static_cast<ssize_t>(sizeof err)) return std::unexpected(os_error(err));
    return {};
  }

 private:
  [[noreturn]] static void start_program(const char* path, char* const* argv, char* const* envp,
                                         int report) {
    // Saves errno before anything else, sends it to the waiting parent and ends with _exit, which
    // runs no exit handlers and flushes no stdio buffers copied from the parent.
    const auto fail = [report] {
      const int err = errno;
      (void)!::write(report, &err, sizeof err);
      ::_exit(127);
    };
    // A session of its own: no terminal, and its process group id is its pid.
    if (::setsid() < 0) fail();
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail();
    // The copies that dup2 makes lack the close-on-exec flag, so all three stay open in the
    // program. The opened descriptor may itself be one of them, which is why it is closed below
    // only when it is above 2.
    for (int fd = 0; fd <= 2; ++fd)
      if (::dup2(null, fd) < 0) fail();
    // No descriptor of ours beyond the three; the report pipe closes on exec.
    if (null > 2) ::close(null);
    // Closes everything around the report descriptor: with 7, first 3 to 6 and then 8 upwards.
    // With 3 there is nothing below it to close, and the range would be reversed.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
    ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
    // This process ignores SIGPIPE, and a shell cannot trap a signal it started
    // with ignored: everything back to the default, nothing blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP cannot be changed, so some calls fail and the results are ignored. The
    // reset is needed because exec keeps ignored signals ignored.
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    // The signal mask also survives exec, so an empty one is set explicitly.
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    // Reached only when execve returns, which it does only on failure.
    fail();
    ::_exit(127);
  }
};

}  // namespace

bool is_safe_app_name(std::string_view name) { return is_safe_name(name); }

// Returns the group id as decimal text, ready for the script value. A missing group gets its own
// message; other lookup failures keep their error kind.
Result<std::string> installed_image_gid() {
  const std::string group = zandorix::build::kIpcGroup;
  auto gid = macsys::user_db().gid_of_group(group);
  if (gid) return std::to_string(*gid);
  if (gid.error().kind == macsys::ErrorKind::NotFound)
    return qem_common::make_error(
        "[root-update] group of the installed executables does not exist: " + group);
  return qem_common::make_error(gid.error().kind,
                                fmt::format("[root-update] cannot look up group {}: {}", group,
                                            gid.error().message));
}

// Real sleep and real session lookup, with the caller's own session check. The update steps reach
// these only through the hooks, so a caller of the detail functions can supply others.
UpdateHooks default_update_hooks(std::function<bool()> no_active_session) {
  UpdateHooks hooks;
  hooks.no_active_session = std::move(no_active_session);
  hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  hooks.session_uids = [] { return gui_session_uids(); };
  return hooks;
}

Result<std::string> render_update_script(std::string_view script_template,
                                         const UpdateScriptArgs& args) {
  // All values are checked before any text is produced, including those the template does not use.
  for (const Placeholder& p : kPlaceholders)
    if (!value_is_safe(p.kind, args.*p.value))
      return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                    fmt::format("[root-update] unsafe update script value for {}",
                                                p.name));
  // One pass over the template; inserted values are not scanned again, so braces inside a path
  // stay plain text. Values arrive with their own quotes, so the template must not put quotes
  // around a placeholder: rm {{update_dir}} with "/tmp/a b" becomes rm '/tmp/a b'.
  std::string out;
  out.reserve(script_template.size() + 1024);
  std::size_t at = 0;
  while (at < script_template.size()) {
    const auto open = script_template.find("{{", at);
    if (open == std::string_view::npos) {
      out.append(script_template.substr(at));
      break;
    }
    out.append(script_template.substr(at, open - at));
    const auto close = script_template.find("}}", open + 2);
    // A missing end mark gives an empty name, which matches no row and ends in the error below, so
    // the step past the end mark is never taken without one.
    const std::string_view name =
        close == std::string_view::npos ? std::string_view{}
                                        : script_template.substr(open + 2, close - open - 2);
    const Placeholder* found = nullptr;
    for (const Placeholder& p : kPlaceholders)
      if (p.name == name) found = &p;
    if (found == nullptr)
      return qem_common::make_error(qem_common::ErrorKind::InvalidData,
                                    "[root-update] update script template is damaged");
    out += shell_quote(args.*found->value);
    at = close + 2;
  }
  return out;
}

Result<std::string> render_update_script(const UpdateScriptArgs& args) {
  return render_update_script(update_script_template(), args);
}

DetachedLauncher& system_detached_launcher() {
  // Never deleted, so the reference stays valid until the process ends.
  static auto* launcher = new SystemDetachedLauncher();
  return *launcher;
}

namespace {
macsys::Installable<DetachedLauncher>& launcher_slot() {
  return macsys::slot_of<DetachedLauncher, system_detached_launcher>();
}
}  // namespace

DetachedLauncher& detached_launcher() { return launcher_slot().get(); }
DetachedLauncher* set_detached_launcher(DetachedLauncher* launcher) {
  return launcher_slot().set(launcher);
}

Result<void> update_from_dmg(const std::string& dmg_path, const std::string& version,
                             std::function<bool()> no_active_session) {
  return detail::update_from_dmg(dmg_path, version,
                                 default_update_hooks(std::move(no_active_session)));
}

namespace detail {

// Does everything that can be done without touching the installed bundle, and returns the paths
// that the script will need. Cheap checks come before the directory is made, and the staged bundle
// must pass its own checks before the backups are taken.
Result<UpdatePaths> prepare_update(const std::string& dmg_path, const std::string& version,
                                   const UpdateHooks& hooks) {
  UpdatePaths p;
  p.app_name = qem_common::config::app_name();
  // The name becomes part of the paths, labels and script values below, so it is checked before
  // its first use.
  if (!is_safe_app_name(p.app_name)) return qem_common::make_error("[root-update] unsafe application name");
  p.app_bundle = "/Applications/" + p.app_name + ".app";
  // Before anything is made: without the group the new version could not be told
  // apart from anyone's program on the protected channel.
  auto gid = installed_image_gid();
  if (!gid) return std::unexpected(std::move(gid.error()));
  p.image_gid = std::move(*gid);

  auto made = macsys::run_program(kMktempPath, {"-d", kUpdateDirTemplate}, kToolTimeout);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!is_valid_utf8(made->out))
    return qem_common::make_error("[root-update] mktemp output error: invalid utf-8 sequence");
  // The tool prints the path with a line feed, which must go before the path is used.
  p.update_dir = trim(made->out);
  if (p.update_dir.empty()) return qem_common::make_error("[root-update] Failed to create temp directory");
  int rc = 0;
  do {
    // Only the owner may enter: the staged bundle, the backups and later the script all lie in
    // this directory.
    rc = ::chmod(p.update_dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(os_error(errno));

  // These two paths must stay equal to those from agent_plist_path and daemon_plist_path, which
  // decide where the lists are written.
  p.agent_plist = "/Library/LaunchAgents/com.tindrak." + p.app_name + "_server.plist";
  p.daemon_plist = "/Library/LaunchDaemons/com.tindrak." + p.app_name + "_service.plist";
  ZLOG_INFO(kLogTarget, "[root-update] Starting silent root update from {}", dmg_path);

  // Checked before the copy, so that no image is unpacked when the update has to wait anyway.
  if (!hooks.no_active_session())
    return qem_common::make_error("[root-update] Active session detected, deferring update.");
  struct stat st {};
  if (::stat(p.update_dir.c_str(), &st) != 0)
    return qem_common::make_error("[root-update] Temp directory does not exist: " + os_error_text(errno));
  if (auto copied = copy_app_from_dmg(dmg_path, p.update_dir); !copied)
    return std::unexpected(copied.error());
  p.staged_source = p.update_dir + "/" + p.app_name + ".app";
  ZLOG_INFO(kLogTarget, "[root-update] DMG extracted to {}", p.update_dir);
  if (auto tree = check_bundle_tree(p.staged_source, std::nullopt); !tree)
    return std::unexpected(tree.error());
  // Downloaded code is never run unchecked: the staged bundle must carry the
  // maker's signature before anything of it is read, installed or started.
  if (auto signed_ok = verify_bundle_signature(p.staged_source); !signed_ok) {
    remove_tree_logged(p.update_dir);
    return std::unexpected(signed_ok.error());
  }
  if (auto checked = check_staged_version(p, version); !checked) return std::unexpected(checked.error());

  // If either path exists, the update stops instead of overwriting what may be the only copy of an
  // earlier bundle.
  for (const std::string& recovery : {p.app_bundle + ".bak", p.app_bundle + ".failed-update"}) {
    struct stat rs {};
    // lstat also finds a symbolic link whose target is gone; such a link occupies the name too.
    if (::lstat(recovery.c_str(), &rs) == 0) {
      (void)remove_tree(p.update_dir);
      return qem_common::make_error(
          "[root-update] stale application recovery path requires inspection: " + recovery);
    }
    // Only "does not exist" lets the update go on; any other error leaves the question open and is
    // returned. It is saved first because the removal may change errno.
    if (errno != ENOENT) {
      const int err = errno;
      (void)remove_tree(p.update_dir);
      return std::unexpected(os_error(err));
    }
  }
  p.daemon_plist_backup = p.update_dir + "/daemon_plist.bak";
  p.agent_plist_backup = p.update_dir + "/agent_plist.bak";
  if (auto b = backup_plist(p.daemon_plist, p.daemon_plist_backup); !b) return std::unexpected(b.error());
  if (auto b = backup_plist(p.agent_plist, p.agent_plist_backup); !b) return std::unexpected(b.error());
  const std::string service = p.staged_source + "/Contents/MacOS/service";
  struct stat ss {};
  // stat follows symbolic links, so what counts is that the path leads to a regular file.
  if (::stat(service.c_str(), &ss) != 0 || !S_ISREG(ss.st_mode))
    return qem_common::make_error("[root-update] staged service binary is missing: " + service);
  // Asked again because the copy and the checks take time in which a session may have begun.
  if (!hooks.no_active_session()) {
    (void)remove_tree(p.update_dir);
    return qem_common::make_error(
        "[root-update] Active session detected after extraction, deferring update.");
  }
  return p;
}

Result<void> update_from_dmg(const std::string& dmg_path, const std::string& version,
                             const UpdateHooks& hooks) {
  auto prepared = prepare_update(dmg_path, version, hooks);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const UpdatePaths& p = *prepared;

  hooks.sleep(kLaunchPause);
  if (!hooks.no_active_session())
    return qem_common::make_error("[root-update] active session started before update launch");
  // This snapshot goes into the script and is compared with a fresh list before the launch.
  const std::vector<std::uint32_t> uids = hooks.session_uids();

  UpdateScriptArgs args;
  args.agent_plist = p.agent_plist;
  args.session_uids = join_uids(uids);
  // Both labels are the file names of the lists without ".plist"; the three places that build
  // these names must change together.
  args.agent_label = "com.tindrak." + p.app_name + "_server";
  args.app_name = p.app_name;
  args.daemon_label = "com.tindrak." + p.app_name + "_service";
  args.daemon_plist = p.daemon_plist;
  args.update_dir = p.update_dir;
  args.app_bundle = p.app_bundle;
  args.daemon_plist_backup = p.daemon_plist_backup;
  args.agent_plist_backup = p.agent_plist_backup;
  args.staged_source = p.staged_source;
  args.image_gid = p.image_gid;
  const std::string script = p.update_dir + "/zandorix_update.sh";

  auto text = render_update_script(args);
  if (!text) return std::unexpected(std::move(text.error()));
  // The file must not exist yet, so a script that someone else placed under this name is not run.
  if (auto written = write_new_file(script, *text); !written) return written;

  auto chmod = macsys::run_program(kChmodPath, {"+x", script}, kToolTimeout);
  if (!chmod) return std::unexpected(std::move(chmod.error()));
  if (chmod->status != 0)
    return qem_common::make_error(
        fmt::format("[root-update] failed to make update script executable: exit status: {}",
                    chmod->status));

  // The script text already contains the earlier uids, so a changed set would make it act on the
  // wrong sessions. With the default hooks the lists are sorted and free of duplicates, so a plain
  // comparison is enough.
  if (hooks.session_uids() != uids)
    return qem_common::make_error("[root-update] GUI session set changed before update launch");
  // The last check stands directly before the launch to keep the time in which a session could
  // start unseen short.
  if (!hooks.no_active_session())
    return qem_common::make_error("[root-update] active session started before update launch");

  // A failed fork or exec comes back here as an error; after a success the script runs on its own
  // and its result is not awaited.
  if (auto launched = detached_launcher().launch(kBashPath, {script}); !launched)
    return launched;
  ZLOG_INFO(kLogTarget, "[root-update] Update script launched.");
  return {};
}

}  // namespace detail

}  // namespace libzandorix::platform::macos
