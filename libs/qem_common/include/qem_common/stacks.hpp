#pragma once

// OpenSSL, libcurl and GStreamer are not linked into our programs. The code that
// needs them (TLS, the HTTP clients, WebRTC) is one shared module installed
// beside the executable, opened the first time one of those paths runs; a
// process that has not yet spoken TLS, HTTP or WebRTC maps none of them, which is
// most of what it would cost to start and to stay resident.
//
// Each area reaches its half in the module through one table of its own (a
// struct of function pointers, `<area>_stack.hpp` beside the area's code), which
// the module exports under a C name. The module calls back into the executable
// for everything else (configuration, logging, the proxies), so it is opened only
// into a program that exports its symbols, and every such program is built so.

#include <string>
#include <string_view>

#include "qem_common/error.hpp"

namespace qem_common::stacks {

// The module's file name, and its path: beside the running executable.
std::string_view module_name();
std::string module_path();

// Opens the module once; every later call returns the first outcome. Refuses a
// module that anyone but root (or the process's own user) could have written:
// the file and its folder must be owned by one of them and writable by no one
// else, and the file must be a regular file reached without a symbolic link.
Result<void> load();

// Whether `load` has succeeded (a test's view of what the process has mapped).
bool loaded();

// The table the module exports as `symbol`, the module opened first.
Result<const void*> find_table(const char* symbol);

template <class Table>
Result<const Table*> table(const char* symbol) {
  auto found = find_table(symbol);
  if (!found) return std::unexpected(found.error());
  return static_cast<const Table*>(*found);
}

namespace detail {
// The checks and the opening of `load`, for one path (the tests' entry).
// Returns the handle of the opened module.
Result<void*> open_checked(const std::string& path);
// The text both halves are built with; a module built with another is refused.
std::string_view build_stamp();
}  // namespace detail

}  // namespace qem_common::stacks
