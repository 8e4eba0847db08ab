#pragma once

// Real peer daemons for tests: find a program, start it on a free loopback port,
// wait until it listens, stop it at the end. Programs run by absolute path with
// an argument vector, never through a shell.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace peer {

// Points HOME at a private temporary folder (removed at exit), so configuration
// lookups never touch the real user's files. Call before the first lookup.
void use_private_home();

// The first of `paths` that exists and is executable, or "".
std::string find_program(std::initializer_list<const char*> paths);

struct RunResult {
  int status = -1;  // exit status; -1 when it could not start, died by a signal or timed out
  std::string out;
  std::string err;
};

// Runs a program to completion; one that outlasts `timeout` is killed and fails the
// test (the shared child runner).
RunResult run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::string& stdin_text = "");

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A private temporary folder, removed with everything in it at the end. Open to
// reading by all (0755): daemons that drop to their own user read their files here.
class TempDir : public test_support::TempDir {
 public:
  TempDir();
};

// A daemon started in the foreground; stopped (SIGTERM, then SIGKILL) when
// dropped. Its standard output and error go to `log_path`.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool start(const std::vector<std::string>& argv, const std::filesystem::path& log_path);
  // Waits until 127.0.0.1:`port` (or [::1] when `v6`) accepts, or the process ends.
  bool wait_listening(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      bool v6 = false);
  bool running();
  void stop();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_path_;
};

// A test CA with a server certificate for localhost and 127.0.0.1, and a
// self-signed certificate for the same names, made with the openssl program.
struct TestPki {
  std::filesystem::path ca_cert;
  std::string ca_pem;
  std::filesystem::path server_cert, server_key, server_chain_and_key;
  std::filesystem::path self_signed_cert, self_signed_key, self_signed_chain_and_key;
};
// Empty `error` on success.
TestPki make_test_pki(const TempDir& dir, std::string& error);

}  // namespace peer
