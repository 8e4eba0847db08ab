/*
 * Tells from the process's own command line whether it runs as the server and whether it was
 * launched plainly. The command line is read on the first question that needs it, and the result
 * is kept for the life of the process. An override set through the test hook is looked at first
 * and wins over that result.
 */
#include "libzandorix/ipc/server/handler_support.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "qem_common/utf8.hpp"

namespace libzandorix {

namespace {

// The process's argument vector. Linux keeps it in /proc/self/cmdline, NUL after
// every argument.
std::vector<std::string> process_arguments() {
  // A file that cannot be opened yields no arguments, which counts as a plain launch and not as
  // the server.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // "app\0--server\0" gives {"app", "--server"}. An empty argument is kept as an empty string, so
  // later positions do not shift.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

struct LaunchFlags {
  bool server_process;
  bool plain_launch;
};

LaunchFlags compute_launch_flags() {
  const auto args = process_arguments();
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    if (!qem_common::is_valid_utf8(args[i])) {
      std::fprintf(stderr, "program path or first argument is not valid UTF-8\n");
      std::abort();
    }
  }
  return {is_server_process_args(args), is_plain_launch_args(args)};
}

// Both flags share one atomic, so a reader never sees half of an update. The object is never
// destroyed and stays usable during process exit.
std::atomic<int>& flag_override() {
  // -1: none; else bit 0 server process, bit 1 plain launch.
  static std::atomic<int>& v = *new std::atomic<int>(-1);
  return v;
}

const LaunchFlags& launch_flags() {
  static const LaunchFlags& flags = *new LaunchFlags(compute_launch_flags());
  return flags;
}

}  // namespace

bool is_server_process_args(std::span<const std::string> args) {
  return args.size() >= 2 && args[1] == "--server";
}

bool is_plain_launch_args(std::span<const std::string> args) {
  if (args.size() < 2) return true;
  const auto& a = args[1];
  // "file" and "-x" still count as plain; "--server" does not.
  return a.size() < 2 || !a.starts_with("--");
}

bool is_server_process() {
  if (int o = flag_override().load(); o >= 0) return (o & 1) != 0;
  return launch_flags().server_process;
}

bool is_plain_launch() {
  if (int o = flag_override().load(); o >= 0) return (o & 2) != 0;
  return launch_flags().plain_launch;
}

namespace test_hooks {
void set_launch_flags(bool server_process, bool plain_launch) {
  // Two false flags store 0, which is still an override because only negative values mean none.
  flag_override().store((server_process ? 1 : 0) | (plain_launch ? 2 : 0));
}
}  // namespace test_hooks

}  // namespace libzandorix
