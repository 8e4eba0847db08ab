// The one-shot hardware-codec check: this executable run again with
// "--check-hwcodec-config", supervised for about 30 seconds on a detached thread.

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <source_location>
#include <thread>

#include "macsys/os_error.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "velmo/common/hwcodec.hpp"

// Starts one child process and follows it to its end, taking nothing from it but its exit status,
// which is logged. start_check passes its guards, counts the new thread in CheckState and starts
// it; check_thread_main runs run_check_child, then lowers the count and wakes wait_for_checks. The
// test hooks share that state through its mutex and can replace the executable and the pauses.
extern char** environ;

namespace velmo::common::hwcodec {
namespace {

constexpr std::string_view kLogTarget = "velmo::common::hwcodec";
constexpr const char* kCheckArgument = "--check-hwcodec-config";
// Together with kPollInterval this sets the time limit: 30 polls of 1000 ms each make 30 seconds
// before the kill.
constexpr int kPolls = 30;
constexpr std::chrono::milliseconds kPollInterval{1000};
constexpr std::chrono::milliseconds kAfterKill{30};
constexpr std::size_t kCheckThreadStackBytes = 2 * 1024 * 1024;

// The mutex guards both the count and the environment. As the threads are detached, the count is
// the only way to learn that they have finished.
struct CheckState {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
  test_hooks::CheckEnvironment environment;
};

// Never deleted, because a detached thread may still use it while the process exits.
CheckState& check_state() {
  static auto* s = new CheckState;
  return *s;
}

std::atomic<bool>& once_consumed() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

// Returns a copy, so a running check keeps the settings it began with and its sleep function is
// called without the mutex held.
test_hooks::CheckEnvironment environment() {
  auto& s = check_state();
  std::lock_guard lock(s.mutex);
  return s.environment;
}

void pause_for(const test_hooks::CheckEnvironment& env, std::chrono::milliseconds d) {
  if (env.sleep) {
    env.sleep(d);
  } else {
    std::this_thread::sleep_for(d);  // goes on after a signal for the time left
  }
}

std::optional<std::filesystem::path> executable_path(const test_hooks::CheckEnvironment& env) {
  if (env.executable) return env.executable;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when one was written.
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The abbreviation comes without its prefix, "KILL" for 9, and is null for a number without a
    // name.
    const char* abbrev = sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(status);
}

std::optional<pid_t> spawn_child(const std::filesystem::path& exe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the standard streams are shared with the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // posix_spawn takes argv as pointers to writable characters, so these strings own the buffers
  // and must live until the call returns.
  std::string path = exe.string();
  std::string arg = kCheckArgument;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

// Lowers the count only after run_check_child has returned, so a count of zero means that no check
// body is running.
void* check_thread_main(void*) {
  run_check_child();
  auto& s = check_state();
  std::lock_guard lock(s.mutex);
  --s.running;
  s.done.notify_all();
  return nullptr;
}

}  // namespace

void run_check_child() {
  const test_hooks::CheckEnvironment env = environment();
  auto exe = executable_path(env);
  // Refuses an empty path and one that ends in a slash.
  if (!exe || !exe->has_filename()) return;
  auto pid = spawn_child(*exe);
  if (!pid) return;

  std::optional<int> status;
  // Each round pauses before it looks: a child that ends after 2.5 seconds is noticed by the third
  // poll, at about 3 seconds.
  for (int poll = 0; poll < kPolls && !status; ++poll) {
    pause_for(env, kPollInterval);
    int st = 0;
    if (::waitpid(*pid, &st, WNOHANG) == *pid) status = st;  // a failed poll: not ended yet
  }
  if (!status) {
    // Sent only while no status was collected, since the number of a reaped child may already
    // belong to another process.
    if (::kill(*pid, SIGKILL) != 0) {
      const auto where = std::source_location::current();
      ZLOG_DEBUG(kLogTarget, "{}, {}:{}:{}:{}", macsys::os_error_text(errno), kLogTarget, where.file_name(),
                 where.line(), where.column());
    }
  }
  // Gives a killed child a moment to end before the non-blocking wait below; the pause is also
  // taken when the child had ended by itself.
  pause_for(env, kAfterKill);

  if (!status) {
    int st = 0;
    const pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) {
      status = st;
    } else if (r == 0) {
      ZLOG_INFO(kLogTarget, "Check hwcodec config, status not ready yet, let's really wait");
      pid_t w;
      // A signal handled by this thread can interrupt the blocking wait, which then has to be
      // started again.
      while ((w = ::waitpid(*pid, &st, 0)) < 0 && errno == EINTR) {
      }
      const std::string result =
          w == *pid ? "Ok(" + status_text(st) + ")" : "Err(" + macsys::os_error_text(errno) + ")";
      ZLOG_INFO(kLogTarget, "Check hwcodec config, wait result: {}", result);
      return;
    } else {
      ZLOG_ERROR(kLogTarget, "Check hwcodec config, error attempting to wait: {}",
                 macsys::os_error_text(errno));
      return;
    }
  }
  ZLOG_INFO(kLogTarget, "Check hwcodec config, exit with: {}", status_text(*status));
}

// The option and the flag are tested before the guard is consumed, so a call turned away by either
// leaves a later call free to start the check.
void start_check() {
  if (qem_common::config::Config2::get_option("enable-hwcodec") == "N") return;
  if (is_config_set_by_ipc()) return;
  // The exchange returns the old value, so only one of several simultaneous callers sees false and
  // goes on.
  if (once_consumed().exchange(true)) return;

  auto& s = check_state();
  {
    std::lock_guard lock(s.mutex);
    // Counted before the thread exists; otherwise wait_for_checks could see zero just after
    // start_check returned.
    ++s.running;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kCheckThreadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, check_thread_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number, so rc is described here and not errno.
    std::fprintf(stderr, "failed to spawn thread: %s\n", macsys::os_error_text(rc).c_str());
    std::abort();
  }
}

namespace detail {
void reset_record();
}  // namespace detail

namespace test_hooks {
void set_check_environment(CheckEnvironment env) {
  auto& s = check_state();
  std::lock_guard lock(s.mutex);
  s.environment = std::move(env);
}

void wait_for_checks() {
  auto& s = check_state();
  std::unique_lock lock(s.mutex);
  // The condition is tested under the mutex before sleeping and after each wake-up, so the call
  // returns at once when nothing runs.
  s.done.wait(lock, [&] { return s.running == 0; });
}

// Waits first so that no check is still running during the reset, and frees the guard last, after
// the record and flag are cleared. The environment set for the tests stays in place.
void reset_hwcodec_state() {
  wait_for_checks();
  detail::reset_record();
  once_consumed().store(false);
}
}  // namespace test_hooks

}  // namespace velmo::common::hwcodec
