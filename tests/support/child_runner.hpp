#pragma once

// The one way tests run a child process: a program by absolute path and argument
// vector (never a shell), or a function in a forked copy of the test. Its standard
// input, output and error are pipes; no other descriptor is inherited (every
// descriptor of the tests is opened close-on-exec).
//
// Every wait is bounded, and a child that outlasts its time-out is a test failure
// that names it (ADD_FAILURE), then is killed: a time-out never passes for an
// empty answer or a clean exit.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct pollfd;

namespace test_support {

inline constexpr const char* kPython = "/usr/bin/python3";
// Long enough for a loaded machine running sanitizer builds side by side.
inline constexpr std::chrono::milliseconds kChildTimeout = std::chrono::seconds(120);

struct ChildResult {
  // The exit status; 128 + the signal for a child killed by one; -1 when it could
  // not be started or did not end in time.
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child still running and reaps it.
  ~Child();

  // Starts `argv[0]` (an absolute path); `name` is how failures call it (by
  // default the program and its first arguments). False, with a test failure
  // that says why, when it could not be started.
  bool start(const std::vector<std::string>& argv, std::string name = "");
  // Runs `body` in a forked copy of this process; its return value is the exit
  // status (an exception gives 98). Only async-signal-safe work is sound in
  // `body` when other threads run.
  bool fork(std::string name, std::function<int()> body);

  // One line of standard output, without its newline; nothing at its end, or at
  // the time-out (which is a failure naming the child).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kChildTimeout);
  // Exactly `n` bytes of standard output, or nothing as read_line.
  std::optional<std::string> read_bytes(std::size_t n,
                                        std::chrono::milliseconds timeout = kChildTimeout);

  // Writes `input` to standard input and closes it, collects standard output and
  // error until both end, then waits for the child; all within `timeout`.
  ChildResult communicate(const std::string& input = {},
                          std::chrono::milliseconds timeout = kChildTimeout);
  // Waits for the child to end within `timeout`; its exit code as in ChildResult.
  int wait(std::chrono::milliseconds timeout = kChildTimeout);
  // Ends the child with SIGKILL (on purpose: no failure) and reaps it.
  void kill_and_wait();
  void close_stdin();

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

 private:
  // Each pipe as pipe2 gives it: [0] the read end, [1] the write end.
  struct Pipes {
    int in[2], out[2], err[2];
  };
  bool open_pipes(Pipes& p);
  // Closes the child's ends and keeps this process's.
  void keep_parent_ends(const Pipes& p);
  // Reads what poll found ready on standard output and error into the buffers.
  void drain_output(const pollfd& out, const pollfd& err);
  bool read_until(const std::function<bool()>& enough, std::chrono::milliseconds timeout,
                  const char* what);
  void fail_timeout(const char* what, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int exit_code_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  std::string err_text_;
  std::string name_;
};

// Runs a program to its end with `input` on standard input.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = {},
                      std::chrono::milliseconds timeout = kChildTimeout);
// Runs Python code with Debian's interpreter (its modules load there only).
ChildResult run_python(const std::string& code, const std::vector<std::string>& args = {},
                       const std::string& input = {},
                       std::chrono::milliseconds timeout = kChildTimeout);
// True when Debian's interpreter can import every module named ("a, b.c").
bool python_has(const std::string& modules);
// Runs `body` in a forked child and gives its exit code as ChildResult does.
int run_in_child(const std::string& name, const std::function<int()>& body,
                 std::chrono::milliseconds timeout = kChildTimeout);

}  // namespace test_support
