#pragma once

// Helpers of the server tests: private temporary folders, child processes that
// stand in for IPC peers, and running a coroutine to completion.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "macsys/code_integrity.hpp"
#include "macsys/peer_credentials.hpp"
#include "temp_dir.hpp"

namespace server_test {

using test_support::TempDir;

// A child process running `argv`; killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the exit and returns the status (as from waitpid).
  int wait();

 private:
  pid_t pid_ = -1;
};

// The connect-time record a peer `pid` of this test's uid and egid would have,
// with its process pinned by a pidfd (nothing pinned when it is gone).
macsys::ConnectedPeer peer_of(pid_t pid);

// A code requirement that this test's own processes meet: its effective gid.
macsys::CodeRequirement own_group_requirement();

using test_support::read_file;
using test_support::write_file;
unsigned mode_of(const std::string& path);  // permission bits, links not followed
uid_t owner_of(const std::string& path);

// Runs `task` on a fresh single-threaded runtime until it completes.
template <class T>
T run(std::function<boost::asio::awaitable<T>()> make_task) {
  boost::asio::io_context io(1);
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await make_task()); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

}  // namespace server_test
