#pragma once

// Test helper: runs an independent peer (Debian's python3 with PyNaCl or protobuf,
// protoc) as a child process with pipes, by absolute path and argument vector.
// Header-only so other test folders can include it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace frames_test {

struct ChildResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline constexpr const char* kPython = "/usr/bin/python3";

// A running child with its stdin, stdout and stderr on pipes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_wait(); }

  // Starts `argv[0]` (an absolute path). False when it could not be started.
  bool start(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Reads one line from stdout (without the newline); nothing at end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Writes all of `data` to stdin and closes it, collecting stdout and stderr until
  // the child ends.
  ChildResult communicate(const std::string& data) {
    ChildResult r;
    r.out = std::move(pending_);
    std::size_t written = 0;
    if (data.empty()) close_fd(in_);
    while (out_ >= 0 || err_ >= 0) {
      pollfd fds[3];
      int n = 0;
      int idx_in = -1, idx_out = -1, idx_err = -1;
      if (in_ >= 0) { idx_in = n; fds[n++] = {in_, POLLOUT, 0}; }
      if (out_ >= 0) { idx_out = n; fds[n++] = {out_, POLLIN, 0}; }
      if (err_ >= 0) { idx_err = n; fds[n++] = {err_, POLLIN, 0}; }
      if (::poll(fds, n, 60000) <= 0) break;
      if (idx_in >= 0 && fds[idx_in].revents) {
        const ssize_t w = ::write(in_, data.data() + written, data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w <= 0 || written == data.size()) close_fd(in_);
      }
      auto drain = [](int& fd, short revents, std::string& to) {
        if (!revents) return;
        char buf[65536];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          to.append(buf, static_cast<std::size_t>(got));
        }
      };
      if (idx_out >= 0) drain(out_, fds[idx_out].revents, r.out);
      if (idx_err >= 0) drain(err_, fds[idx_err].revents, r.err);
    }
    close_fd(in_);
    r.exit_code = wait();
    return r;
  }

  int wait() {
    if (pid_ < 0) return exit_code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  void kill_and_wait() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }

  void close_stdin() { close_fd(in_); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int exit_code_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
};

// Runs a program to its end with `input` on stdin.
inline ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = {}) {
  Child c;
  if (!c.start(argv)) return {};
  return c.communicate(input);
}

// Runs a Python script given as text with Debian's interpreter.
inline ChildResult run_python(const std::string& script, const std::string& input = {}) {
  return run_child({kPython, "-c", script}, input);
}

// True when Debian's interpreter can import every module named.
inline bool python_has(const std::string& modules) {
  return run_python("import " + modules).exit_code == 0;
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

template <class Range>
std::string to_hex(const Range& r) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(std::data(r)), std::size(r));
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    const int v = val(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace frames_test
