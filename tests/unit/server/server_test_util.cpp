#include "server_test_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "peer_process.hpp"

namespace server_test {

namespace {

// Before any test runs: configuration files written by the code under test go to a
// private home, never to the real one.
const bool kHomeReady = (peer::use_private_home(), true);

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The close-on-exec pipe reaches end of file once the child has exec'd (or
  // died), so the pid names the new program when the constructor returns.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  if (pid_ < 0) {
    ::close(ready[0]);
    throw std::runtime_error("fork failed");
  }
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

int Child::wait() {
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

uid_t owner_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

macsys::ConnectedPeer peer_of(pid_t pid) {
  macsys::ConnectedPeer peer;
  peer.pid = pid;
  peer.uid = ::geteuid();
  peer.gid = ::getegid();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    peer.pidfd.reset(pidfd);
    struct stat st {};
    if (::fstat(pidfd, &st) == 0) peer.process = st.st_ino;
  }
  return peer;
}

macsys::CodeRequirement own_group_requirement() {
  return macsys::CodeRequirement{static_cast<std::uint32_t>(::getegid()), "own"};
}

}  // namespace server_test
