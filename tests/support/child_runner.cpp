/*
 * Runs one child process over three pipes and gathers its output under a deadline. start and fork
 * both set up the pipes and keep this process's ends; the readers, communicate and wait then poll
 * those ends into two shared buffers, one per output stream. A negative pid_ means there is no
 * child left to reap, and a descriptor of -1 is closed, which the loops use as their end
 * condition. Each time-out path records a test failure first and then ends in kill_and_wait. The
 * free functions at the bottom each wrap a single Child used once.
 */
#include "child_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call harmless: the number may already belong to another open
// file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How a failure calls a program: its path and first arguments, each cut short
// (a Python script given with -c would fill the screen).
std::string describe(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size() && i < 4; ++i) {
    if (!out.empty()) out += ' ';
    std::string a = argv[i].substr(0, argv[i].find('\n'));
    // A 61-character argument becomes 57 characters plus the dots, so 60 in all.
    if (a.size() > 60) a = a.substr(0, 57) + "...";
    out += a;
  }
  if (argv.size() > 4) out += " ...";
  return out;
}

// Exit status 3 gives 3; death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Appends what is ready on `fd` to `to`; at its end (or an error) it is closed.
void drain(int& fd, short revents, std::string& to) {
  // Any event counts, not just POLLIN: a hang-up must lead to the read that returns 0 and closes
  // the descriptor.
  if (fd < 0 || !revents) return;
  char buf[65536];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got <= 0)
    close_fd(fd);
  else
    to.append(buf, static_cast<std::size_t>(got));
}

// Time for one poll call, from 0 to 1000 ms: 120 s left gives 1000, 250 ms left gives 250, a
// passed deadline gives 0. Callers loop and check the deadline themselves, so the cap only splits
// a long wait.
int milliseconds_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

Child::~Child() { kill_and_wait(); }

bool Child::start(const std::vector<std::string>& argv, std::string name) {
  name_ = name.empty() ? describe(argv) : std::move(name);
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    ADD_FAILURE() << "child " << name_ << ": not an absolute program path";
    return false;
  }
  Pipes p;
  if (!open_pipes(p)) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the original
  // pipe descriptors close.
  posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  std::vector<char*> args;
  // These pointers borrow the strings in argv, which outlives the spawn call; posix_spawn wants
  // the list to end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Done before rc is looked at, so the child's ends are closed here on success and on failure
  // alike; the failure branch then has only in_, out_ and err_ to close.
  keep_parent_ends(p);
  if (rc != 0) {
    pid_ = -1;
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    ADD_FAILURE() << "child " << name_ << " could not be started: " << std::strerror(rc);
    return false;
  }
  return true;
}

bool Child::fork(std::string name, std::function<int()> body) {
  name_ = std::move(name);
  Pipes p;
  if (!open_pipes(p)) return false;
  // Text still buffered in stdio would be copied into the child and printed a second time by the
  // child's own flush.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "child " << name_ << " could not be forked: " << std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    ::dup2(p.in[0], 0);
    ::dup2(p.out[1], 1);
    ::dup2(p.err[1], 2);
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    // _exit runs no exit handlers or static destructors of the copied test process, and flushes
    // nothing, hence the explicit flush before it.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  keep_parent_ends(p);
  return true;
}

bool Child::open_pipes(Pipes& p) {
  // pipe2 sets the flag as it creates the pipe, so a child started meanwhile by another thread
  // cannot inherit a write end and hold back end of file.
  if (::pipe2(p.in, O_CLOEXEC) != 0 || ::pipe2(p.out, O_CLOEXEC) != 0 ||
      ::pipe2(p.err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "child " << name_ << ": no pipes: " << std::strerror(errno);
    return false;
  }
  return true;
}

// The write ends of output and error must be closed here: while this process holds them, its own
// reads would never see end of file.
void Child::keep_parent_ends(const Pipes& p) {
  ::close(p.in[0]);
  ::close(p.out[1]);
  ::close(p.err[1]);
  in_ = p.in[1];
  out_ = p.out[0];
  err_ = p.err[0];
}

void Child::drain_output(const pollfd& out, const pollfd& err) {
  drain(out_, out.revents, pending_);
  drain(err_, err.revents, err_text_);
}

// Call this before kill_and_wait, which resets pid_ and so would spoil the message.
void Child::fail_timeout(const char* what, std::chrono::milliseconds timeout) {
  ADD_FAILURE() << "child " << name_ << " (pid " << pid_ << ") timed out after " << timeout.count()
                << " ms " << what
                << "; killed. Its standard error so far: " << err_text_.substr(0, 2000);
}

// Drains standard output and error into the buffers until `enough` holds (true),
// both end (true when `enough` holds then), or the time-out (false, a failure).
bool Child::read_until(const std::function<bool()>& enough, std::chrono::milliseconds timeout,
                       const char* what) {
  const auto deadline = Clock::now() + timeout;
  // The buffers are tested before any polling, so data left by an earlier read can satisfy the
  // call at once, even with a time-out of 0.
  while (!enough()) {
    if (out_ < 0 && err_ < 0) return false;
    if (Clock::now() >= deadline) {
      fail_timeout(what, timeout);
      kill_and_wait();
      return false;
    }
    // poll passes over a closed (negative) descriptor.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // Covers an expired slice and an interrupted poll; both go back to the deadline check.
    if (::poll(fds, 2, milliseconds_left(deadline)) <= 0) continue;
    drain_output(fds[0], fds[1]);
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  if (!read_until([&] { return pending_.find('\n') != std::string::npos; }, timeout,
                  "waiting for a line of output"))
    return std::nullopt;
  // With "ab\ncd" buffered this returns "ab" and keeps "cd" for the next read. A last line without
  // a newline is not returned, but stays buffered for read_bytes.
  const auto nl = pending_.find('\n');
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> Child::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
  if (!read_until([&] { return pending_.size() >= n; }, timeout, "waiting for output"))
    return std::nullopt;
  std::string bytes = pending_.substr(0, n);
  pending_.erase(0, n);
  return bytes;
}

ChildResult Child::communicate(const std::string& input, std::chrono::milliseconds timeout) {
  ChildResult r;
  // One deadline covers all three phases: writing the input, reading to the end, and reaping.
  const auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  // A child that ends before reading all its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (input.empty())
    close_fd(in_);
  else
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
  while (in_ >= 0) {
    if (Clock::now() >= deadline) {
      fail_timeout("taking its input", timeout);
      kill_and_wait();
      r.timed_out = true;
      return r;
    }
    // Output is drained while the input goes in, so neither side can block the other.
    pollfd fds[3] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 3, milliseconds_left(deadline)) <= 0) continue;
    if (fds[0].revents) {
      const ssize_t w = ::write(in_, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Closing tells the child its input is over. EAGAIN and EINTR are retried; other errors,
      // such as EPIPE from a child that stopped reading, drop the rest of the input without a
      // failure.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(in_);
    }
    drain_output(fds[1], fds[2]);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The condition is never met, so this reads until both streams end and always returns false.
  // pid_ tells the outcomes apart: the time-out path has killed and reaped the child, while a
  // normal end leaves it to be waited for.
  if (!read_until([] { return false; }, std::max(left, std::chrono::milliseconds(0)),
                  "writing its output") &&
      pid_ < 0) {
    r.timed_out = true;
    r.out = std::move(pending_);
    r.err = std::move(err_text_);
    return r;
  }
  // Even with 0 ms left, wait tries waitpid once before it looks at the deadline, so a child that
  // has already ended still gives its real status.
  r.exit_code =
      wait(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0)));
  r.timed_out = r.exit_code == -1;
  r.out = std::move(pending_);
  r.err = std::move(err_text_);
  return r;
}

int Child::wait(std::chrono::milliseconds timeout) {
  // The child can be reaped only once, so later calls return the stored code.
  if (pid_ < 0) return exit_code_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Forget the pid once reaped: the system may reuse it, and kill_and_wait would signal a
      // stranger.
      pid_ = -1;
      exit_code_ = decode_status(status);
      return exit_code_;
    }
    if (got < 0 && errno != EINTR) {
      pid_ = -1;
      exit_code_ = -1;
      return exit_code_;
    }
    if (Clock::now() >= deadline) {
      fail_timeout("waiting for it to end", timeout);
      kill_and_wait();
      exit_code_ = -1;
      return exit_code_;
    }
    // Output keeps flowing while it runs, so a talkative child cannot block on a
    // full pipe.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // The 10 ms also paces the waitpid loop when both descriptors are closed and poll has nothing
    // to watch.
    if (::poll(fds, 2, 10) > 0) drain_output(fds[0], fds[1]);
  }
}

// SIGKILL cannot be caught, so the blocking waitpid is expected to return soon. A child reaped
// earlier keeps its exit code; the pipes are closed in either case, which makes repeated calls
// harmless.
void Child::kill_and_wait() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_code_ = -1;
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input,
                      std::chrono::milliseconds timeout) {
  Child c;
  // The default result has exit_code -1 with timed_out false, which sets a failed start apart from
  // a time-out.
  if (!c.start(argv)) return {};
  return c.communicate(input, timeout);
}

ChildResult run_python(const std::string& code, const std::vector<std::string>& args,
                       const std::string& input, std::chrono::milliseconds timeout) {
  // After -c and the code, Python hands the remaining arguments to the script as sys.argv[1]
  // onwards.
  std::vector<std::string> argv = {kPython, "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, input, timeout);
}

bool python_has(const std::string& modules) {
  // Checked first so that a machine without the interpreter gives a plain false, not a test
  // failure from start.
  if (::access(kPython, X_OK) != 0) return false;
  return run_python("import " + modules).exit_code == 0;
}

int run_in_child(const std::string& name, const std::function<int()>& body,
                 std::chrono::milliseconds timeout) {
  Child c;
  if (!c.fork(name, body)) return -1;
  auto r = c.communicate({}, timeout);
  // What the child printed belongs to the test's own output.
  std::cout << r.out;
  std::cerr << r.err;
  return r.exit_code;
}

}  // namespace test_support
