#pragma once

// Runs Debian's /usr/bin/python3 on a script with the given standard input and
// returns its standard output; the independent oracle of the JSON tests.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace records_test {

inline bool python_available() { return ::access("/usr/bin/python3", X_OK) == 0; }

// Nullopt when python could not run or exited non-zero.
inline std::optional<std::string> run_python(const std::string& script, std::string_view input) {
  char in_path[] = "/tmp/ipc_records_oracle_XXXXXX";
  int in_fd = ::mkstemp(in_path);
  if (in_fd < 0) return std::nullopt;
  for (std::size_t off = 0; off < input.size();) {
    ssize_t n = ::write(in_fd, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::lseek(in_fd, 0, SEEK_SET);
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) {
    ::close(in_fd);
    ::unlink(in_path);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::string arg_c = "-c";
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), arg_c.data(),
                  const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_fd);
  ::unlink(in_path);
  std::string out;
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out_pipe[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace records_test
