/*
 * Runs a program with posix_spawn and collects its two outputs and its status under one deadline.
 * run gives the child a pipe per output, then polls both until they close, and only then waits for
 * the exit. A timeout, too much output or a failed poll kills the child's process group and reaps
 * the child before the error is returned. The shared runner keeps no state between runs.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "macsys/process_runner.hpp"
#include "macsys/unique_fd.hpp"

namespace macsys {

namespace {

std::string errno_text(const char* what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// Waits for the child, retrying on EINTR; the status in the form ProcessOutput reports.
int reap(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // Shell convention for death by signal: SIGKILL, number 9, is reported as 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessRequest& request) const override {
    if (request.path.empty() || request.path.front() != '/')
      return make_error(fmt::format("program path is not absolute: {}", request.path));

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(errno_text("pipe", errno));
    // Each pair gets its owners right after creation, so a failure of the second pipe2 still
    // closes the first pair.
    UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(errno_text("pipe", errno));
    UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves the copies 1 and 2 without close-on-exec, so they survive the exec while the
    // original pipe ends do not.
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // Nothing of ours beyond the three standard descriptors reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the signal mask are inherited across exec; without this reset a parent
    // ignoring SIGPIPE would pass that on to the program.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group whose id is the child's pid; the kill calls on -pid below depend
    // on it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_store;
    argv_store.reserve(request.args.size() + 1);
    argv_store.push_back(request.path);
    for (const auto& a : request.args) argv_store.push_back(a);
    // Pointers are taken only after argv_store is complete, since a reallocation would move the
    // strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::array<std::string, 2> env_store{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    std::array<char*, 3> envp{env_store[0].data(), env_store[1].data(), nullptr};

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, request.path.c_str(), &actions, &attr, argv.data(),
                                 envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error code instead of setting errno.
    if (rc != 0) return make_error(errno_text(request.path.c_str(), rc));
    ::close(out_w.release());
    ::close(err_w.release());

    // The parent's write ends had to be closed first: while one is open, the pipes never report
    // end of file.
    ProcessOutput result;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    std::array<pollfd, 2> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    std::string failure;
    char buf[4096];
    while (open_streams > 0 && failure.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // left is cut to whole milliseconds, so a remainder of 0.9 ms already counts as expired. A
      // poll that times out changes nothing and ends here on the next pass.
      if (left.count() <= 0) {
        failure = fmt::format("timed out after {} ms running {}", request.timeout.count(),
                              request.path);
        break;
      }
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno_text("poll", errno);
        break;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event leads to a read, including a bare hang-up, which is how a closed pipe may show
        // itself.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          // The limit holds for each stream separately, and output of exactly max_output bytes is
          // still accepted.
          if (sinks[i]->size() + static_cast<std::size_t>(got) > request.max_output) {
            failure = fmt::format("{} wrote more than {} bytes", request.path, request.max_output);
            break;
          }
          sinks[i]->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          // poll skips negative descriptors, so a finished stream no longer wakes the loop.
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    if (!failure.empty()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid);
      return make_error(std::move(failure));
    }
    // Both outputs are closed; the program ends about now. Its wait is bounded by
    // the same deadline.
    for (;;) {
      int raw = 0;
      // WNOHANG keeps the deadline in force for a program that closed its outputs but goes on
      // running.
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) {
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return result;
      }
      if (done < 0 && errno != EINTR) return make_error(errno_text("waitpid", errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid);
        return make_error(ErrorKind::TimedOut, fmt::format("timed out after {} ms running {}",
                                           request.timeout.count(), request.path));
      }
      ::usleep(1000);
    }
  }
};

}  // namespace

const ProcessRunner& system_process_runner() {
  static auto* runner = new PosixProcessRunner;
  return *runner;
}

}  // namespace macsys
