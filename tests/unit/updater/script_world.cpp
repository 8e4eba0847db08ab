/*
 * Runs an update script in a throwaway world and reports what came of it. run_world() writes a
 * shell program that starts the fake jobs and windows, waits for their sockets, runs the script
 * and notes which programs are left; run_in_pid_namespace() executes it in pid and mount
 * namespaces of its own. Results come back through files in kFakeState, since the exit status
 * tells only whether the world came up. A BoundFile must exist before the namespace is made,
 * because the new mount namespace starts as a copy of the mounts present then.
 */
#include "script_world.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "private_ns.hpp"
#include "temp_dir.hpp"

namespace updater_test {

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string join(const std::vector<unsigned>& v) {
  std::string out;
  for (const unsigned x : v) out += (out.empty() ? "" : " ") + std::to_string(x);
  return out;
}

}  // namespace

std::string script_fake(const std::string& name) {
  return std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/updater/script_fakes/" + name;
}

BoundFile::BoundFile(const std::string& source, const std::string& target) : target_(target) {
  struct stat st {};
  // lstat() counts a dangling link as present too; only a file made here sets created_ and is
  // removed later.
  if (::lstat(target.c_str(), &st) != 0) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (fd < 0) throw std::runtime_error(errno_text("make " + target));
    ::close(fd);
    created_ = true;
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(errno_text("bind " + source + " at " + target));
}

// The mount goes first, as unlink() on a mount point fails. MNT_DETACH lets go even while a
// process still has the bound file open.
BoundFile::~BoundFile() {
  ::umount2(target_.c_str(), MNT_DETACH);
  if (created_) ::unlink(target_.c_str());
}

int run_in_pid_namespace(const std::vector<std::string>& args, std::chrono::seconds limit) {
  // Built before the fork: the children only make system calls.
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  std::string env_lc = "LC_ALL=C";
  char* envp[] = {env_path.data(), env_lc.data(), nullptr};

  const pid_t outer = ::fork();
  if (outer < 0) throw std::runtime_error(errno_text("fork"));
  if (outer == 0) {
    // CLONE_NEWPID counts only for children made afterwards, so a second fork is needed to get pid
    // 1. The exit codes from 120 on tell which step failed.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(120);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(121);
    if (init == 0) {
      // pid 1: dies with its parent, mounts the namespace's /proc, reaps.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Without this the /proc mount below could propagate to the mount namespace outside.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(122);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(123);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Ignored signals stay ignored across execve(), and a POSIX shell cannot trap a signal that
      // was ignored when it started. SIGKILL and SIGSTOP refuse the change, hence the dropped
      // result.
      for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      const pid_t child = ::fork();
      if (child < 0) ::_exit(124);
      if (child == 0) {
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
      }
      int status = 0;
      // Orphans are reaped and passed over until the command itself ends. When pid 1 then exits,
      // the kernel kills whatever is left in the namespace.
      for (;;) {
        const pid_t got = ::wait(&status);
        if (got == child) break;
        if (got < 0 && errno != EINTR) ::_exit(125);
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polled with WNOHANG every 20 ms, as a blocking wait could not keep to the limit.
  for (;;) {
    const pid_t got = ::waitpid(outer, &status, WNOHANG);
    if (got == outer) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(outer, SIGKILL);  // pid 1 follows (its death signal), and the namespace with it
      while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void write_bundle_programs(const std::string& bundle, const std::string& version, unsigned mode) {
  const std::string dir = bundle + "/Contents/MacOS";
  fs::create_directories(dir);
  for (const auto& [fake, name] :
       {std::pair{"service.sh", "service"}, std::pair{"app.sh", "Zandorix"}}) {
    const std::string path = dir + "/" + name;
    // The mode is set by chmod() afterwards, so the umask takes nothing from a 0777.
    write_file(path, replace_all(read_file(script_fake(fake)), "@VERSION@", version));
    ::chmod(path.c_str(), mode);
  }
}

WorldOutcome run_world(const WorldSpec& spec) {
  fs::create_directories(kScriptWork);
  // Copied before sleep.sh is bound over /usr/bin/sleep: the world's own polling needs true
  // pauses, 400 tries of 0.05 s or about 20 s before it gives up with 92.
  const std::string real_sleep = std::string(kScriptWork) + "/real-sleep";
  if (!fs::exists(real_sleep)) {
    fs::copy_file("/usr/bin/sleep", real_sleep);
    ::chmod(real_sleep.c_str(), 0755);
  }
  const std::string world = std::string(kScriptWork) + "/world.sh";
  // Lines in `started` read version, program, uid, pid and perhaps --server. The grep wants the
  // line to end after the pid, so an agent does not pass for a window; the awk at the end drops
  // the pid, turning `OLD Zandorix 501 77 --server` into `OLD Zandorix 501 --server`.
  std::ostringstream w;
  w << "#!/bin/sh\n"
       "S="
    << kFakeState
    << "\n"
       "A=/Library/LaunchAgents/com.tindrak.Zandorix_server.plist\n"
       "launchctl load -w /Library/LaunchDaemons/com.tindrak.Zandorix_service.plist || exit 90\n"
       "for uid in "
    << join(spec.agents)
    << "; do\n"
       "  if [ \"$uid\" = 0 ]; then launchctl load -w -S LoginWindow \"$A\" || exit 91\n"
       "  else launchctl bootstrap \"gui/$uid\" \"$A\" || exit 91; fi\n"
       "done\n"
       "for uid in "
    << join(spec.windows)
    << "; do\n"
       "  setpriv --reuid=\"$uid\" --regid=\"$uid\" --clear-groups "
       "/Applications/Zandorix.app/Contents/MacOS/Zandorix </dev/null >/dev/null 2>&1 &\n"
       "done\n"
       "n=0\n"
       "while :; do\n"
       "  up=1\n"
       "  [ -S /tmp/Zandorix-service/ipc_service ] || up=0\n"
       "  for uid in "
    << join(spec.agents)
    << "; do [ -S \"/tmp/Zandorix-$uid/ipc\" ] || up=0; done\n"
       "  for uid in "
    << join(spec.windows)
    << "; do\n"
       "    grep -q \" Zandorix $uid [0-9]* *$\" \"$S/started\" || up=0\n"
       "  done\n"
       "  [ \"$up\" = 1 ] && break\n"
       "  n=$((n + 1)); [ \"$n\" -lt 400 ] || exit 92\n"
       "  /tmp/.zx-script/real-sleep 0.05\n"
       "done\n"
       "/bin/sh "
    << spec.script
    << " 2> \"$S/script.stderr\"\n"
       "echo $? > \"$S/script.status\"\n"
       "for p in $(pgrep -x Zandorix) $(pgrep -x service); do\n"
       "  awk -v p=\"$p\" '$4 == p { print $1, $2, $3 ($5 == \"\" ? \"\" : \" \" $5) }' "
       "\"$S/started\" >> \"$S/final\"\n"
       "done\n"
       "exit 0\n";
  write_file(world, w.str());
  // The programs of both versions note themselves there, some of them as uid 501.
  ::chmod(kFakeState, 0777);
  write_file(std::string(kFakeState) + "/started", "");
  ::chmod((std::string(kFakeState) + "/started").c_str(), 0666);

  WorldOutcome outcome;
  int world_status = 0;
  {
    const BoundFile sleep(script_fake("sleep.sh"), "/usr/bin/sleep");
    world_status = run_in_pid_namespace({"/bin/sh", world}, std::chrono::seconds(240));
  }
  // Exits 90 to 92 and a timeout leave status at -1. The script's own failure does not, since the
  // world exits 0 after it and the status is read from its file.
  if (world_status != 0) return outcome;
  outcome.status = std::stoi(fake_file("script.status"));
  std::istringstream final_lines(fake_file("final"));
  for (std::string line; std::getline(final_lines, line);) outcome.running.insert(line);
  return outcome;
}

}  // namespace updater_test
