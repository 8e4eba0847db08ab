#include "config_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qem_common/config/config.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace config_test {

std::expected<std::string, std::string> FakeMachineUid::platform_uuid() {
  std::lock_guard lock(mutex_);
  ++queries_;
  if (fail_next_ > 0) {
    --fail_next_;
  } else if (uid_) {
    return *uid_;
  }
  return std::unexpected(std::string("test double: no platform UUID"));
}

void FakeMachineUid::set(std::optional<std::string> uid) {
  std::lock_guard lock(mutex_);
  uid_ = std::move(uid);
}

void FakeMachineUid::fail_next(int n) {
  std::lock_guard lock(mutex_);
  fail_next_ = n;
}

int FakeMachineUid::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void ConfigFixture::SetUp() {
  if (const char* h = std::getenv("HOME")) saved_home_ = h;
  std::string tmpl = (std::filesystem::temp_directory_path() / "zx-config-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  home_ = tmpl;
  ::setenv("HOME", home_.c_str(), 1);
  user_db_.home = home_.string();
  previous_db_ = macsys::set_user_db(&user_db_);
  uid_.set(std::string(kTestUid));
  previous_source_ = macsys::set_machine_uid_source(&uid_);
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  qem_common::password_security::set_device_public_key_source({});
  qem_common::config::test_hooks::reset_config_state();
}

void ConfigFixture::TearDown() {
  qem_common::config::test_hooks::reset_config_state();
  qem_common::password_security::set_device_public_key_source({});
  macsys::set_machine_uid_source(previous_source_);
  qem_common::test_hooks::reset_machine_uid();
  macsys::set_user_db(previous_db_);
  if (saved_home_) {
    ::setenv("HOME", saved_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

void ConfigFixture::remove_home() {
  ::unsetenv("HOME");
  user_db_.home.reset();
}

std::filesystem::path ConfigFixture::config_dir() const {
  return home_ / "Library/Preferences/com.tindrak.Zandorix";
}

std::filesystem::path ConfigFixture::record_path(std::string_view suffix) const {
  return config_dir() / ("Zandorix" + std::string(suffix) + ".toml");
}

std::string ConfigFixture::read_record(std::string_view suffix) const {
  return read_file(record_path(suffix));
}

void ConfigFixture::write_record(std::string_view suffix, std::string_view text) const {
  std::filesystem::create_directories(config_dir());
  write_file(record_path(suffix), text);
}

bool ConfigFixture::record_exists(std::string_view suffix) const {
  return std::filesystem::exists(record_path(suffix));
}

unsigned long ConfigFixture::file_identity(std::string_view suffix) const {
  struct stat st;
  if (::stat(record_path(suffix).c_str(), &st) != 0) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

std::vector<std::string> ConfigFixture::config_dir_entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(config_dir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& input) {
  // A child that exits before reading all its input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Feed stdin while draining both outputs, so a large exchange cannot deadlock.
  std::size_t written = 0;
  bool in_open = true;
  if (input.empty()) {
    ::close(in_pipe[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_pipe[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_open) {
      fds[n] = {in_pipe[1], POLLOUT, 0};
      in_i = n++;
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) break;
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = ::write(in_pipe[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == input.size()) {
        ::close(in_pipe[1]);
        in_open = false;
      }
    }
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t r = ::read(out_pipe[0], buf, sizeof buf);
      if (r > 0)
        result.out.append(buf, static_cast<std::size_t>(r));
      else
        out_open = false;
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t r = ::read(err_pipe[0], buf, sizeof buf);
      if (r > 0)
        result.err.append(buf, static_cast<std::size_t>(r));
      else
        err_open = false;
    }
  }
  if (in_open) ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool python_has(const std::string& module) {
  if (::access("/usr/bin/python3", X_OK) != 0) return false;
  return run_program({"/usr/bin/python3", "-c", "import " + module}).exit_code == 0;
}

RunResult run_oracle(const std::string& script, const std::vector<std::string>& args,
                     const std::string& input) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/config/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(argv, input);
  return r;
}

}  // namespace config_test
