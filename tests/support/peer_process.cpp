/*
 * Runs helper programs and long-lived daemons for tests. Short commands go through the shared
 * child runner, while Process spawns a daemon in its own group, polls until its port accepts, and
 * reaps it. pid_ ties those steps together: it is positive while there is a child still to be
 * reaped and -1 otherwise, so the paths that reap the child also reset it. The certificate maker
 * builds on the program lookup and the run-to-completion call.
 */
#include "peer_process.hpp"

#include "child_runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace peer {

namespace fs = std::filesystem;

std::string find_program(std::initializer_list<const char*> paths) {
  // The first match wins, so callers list the preferred path first.
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return "";
}

namespace {

std::vector<char*> to_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  // The pointers lead into the strings of argv, which must outlive the result and stay unchanged.
  // The cast fits the char* type that posix_spawn asks for; it does not modify the text.
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::string& stdin_text) {
  auto r = test_support::run_child(argv, stdin_text, timeout);
  // Statuses from 128 up do not count as a clean exit: 1 is passed on, 139 turns into -1.
  const bool exited = r.exit_code >= 0 && r.exit_code < 128 && !r.timed_out;
  return RunResult{exited ? r.exit_code : -1, std::move(r.out), std::move(r.err)};
}

namespace {

// Whether `port` on 127.0.0.1 can be bound now, for `type` (TCP or UDP).
bool can_bind(std::uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The socket is closed right after this, so the answer holds for this moment only.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Drawn below the kernel's ephemeral range (32768 and up), where the ports of
// outgoing connections and of the kernel's own picks come from, so that a port
// handed to a peer is not taken by a connection before the peer binds it. Free
// for both TCP and UDP, since the STUN and TURN peers serve both.
std::uint16_t free_port() {
  // One generator per thread needs no lock, and random seeds make it unlikely that test programs
  // running side by side draw the same ports.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int i = 0; i < 1000; ++i) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    if (can_bind(port, SOCK_STREAM) && can_bind(port, SOCK_DGRAM)) return port;
  }
  // Fallback after 1000 refused draws: the port stays 0, so the kernel picks one and getsockname
  // reads it back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TempDir::TempDir() : test_support::TempDir("zandorix-peer") {
  fs::permissions(path(), fs::perms(0755));
}

Process::~Process() { stop(); }

// argv must not be empty, and argv[0] must be a path, as posix_spawn does not search PATH. A child
// started earlier has to be stopped first, because pid_ is overwritten.
bool Process::start(const std::vector<std::string>& argv, const fs::path& log_path) {
  log_path_ = log_path;
  // O_CLOEXEC closes this descriptor in the child, while the copies made by dup2 on 1 and 2 stay
  // open.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  // Sharing one open file with standard output gives both streams the same offset, so neither
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // Its own process group, so stopping it takes its children along.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 stands for a new group whose id is the child's pid, which is why stop can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = to_argv(argv);
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(log_fd);
  ::close(null_fd);
  // A failed spawn leaves the pid unspecified; without the reset, stop could signal an unrelated
  // group.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Also reaps: waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended. A
// reaped pid can be reused by the system, so it is forgotten here.
bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool Process::wait_listening(std::uint16_t port, std::chrono::milliseconds timeout, bool v6) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    // A new socket each round, because the state of one whose connect failed is unspecified.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    // The probe is a real connection, closed without sending anything, so the daemon sees one
    // client more than the test itself makes.
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The negative pid reaches the whole group. 100 checks with pauses of 20 ms give the daemon about
// 2 seconds to end before SIGKILL; the wait after that has no limit. A second call does nothing,
// as pid_ is -1 by then.
void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // children left behind in its group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Reads the file anew on each call, so it also works while the daemon is still writing. A file
// that cannot be opened gives "".
std::string Process::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// error is written on failure only, so pass in an empty string and test it before using the paths,
// which are filled in before the files exist.
TestPki make_test_pki(const TempDir& dir, std::string& error) {
  TestPki pki;
  const std::string openssl = find_program({"/usr/bin/openssl"});
  if (openssl.empty()) {
    error = "openssl program not installed";
    return pki;
  }
  const auto d = dir.path();
  pki.ca_cert = d / "ca.pem";
  pki.server_cert = d / "server.pem";
  pki.server_key = d / "server.key";
  pki.server_chain_and_key = d / "server-all.pem";
  pki.self_signed_cert = d / "self.pem";
  pki.self_signed_key = d / "self.key";
  pki.self_signed_chain_and_key = d / "self-all.pem";
  // openssl x509 -req does not copy extensions from a request by default, so the server's names
  // are supplied through this file.
  const auto ext = dir.write("san.ext",
                             "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                             "basicConstraints=CA:FALSE\n");
  // The order matters: the third command signs the second's request with the key and certificate
  // from the first. -nodes leaves the keys unencrypted, so a daemon can load them without a
  // passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       (d / "ca.key").string(),
       "-out",
       pki.ca_cert.string(),
       "-days",
       "2",
       "-subj",
       "/CN=Zandorix Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       pki.server_key.string(), "-out", (d / "server.csr").string(), "-subj", "/CN=localhost"},
      {openssl, "x509", "-req", "-in", (d / "server.csr").string(), "-CA", pki.ca_cert.string(),
       "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out", pki.server_cert.string(),
       "-days", "2", "-extfile", ext.string()},
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", pki.self_signed_key.string(), "-out", pki.self_signed_cert.string(), "-days", "2",
       "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"},
  };
  for (const auto& argv : steps) {
    auto r = run(argv);
    if (r.status != 0) {
      error = "openssl failed: " + r.err;
      return pki;
    }
  }
  const auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  pki.ca_pem = slurp(pki.ca_cert);
  // Certificate and key share one PEM, which suits stunnel's single cert option. The names here
  // must match the paths set in pki above.
  dir.write("server-all.pem", slurp(pki.server_cert) + slurp(pki.server_key));
  dir.write("self-all.pem", slurp(pki.self_signed_cert) + slurp(pki.self_signed_key));
  return pki;
}

}  // namespace peer
