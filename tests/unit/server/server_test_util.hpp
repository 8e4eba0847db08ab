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

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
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
