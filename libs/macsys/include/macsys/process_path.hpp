#pragma once

// What the system records of a running process: the executable file it was
// started from (proc_pidpath on macOS, /proc/PID/exe on Linux), the identity of
// the image it runs, and its short name.

#include <cstddef>
#include <cstdint>
#include <string>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

// Longest path the query returns, in bytes (PROC_PIDPATHINFO_MAXSIZE).
inline constexpr std::size_t kProcessPathMax = 4096;

// Device and inode of a file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Errors are os_error of the query (ESRCH for a pid of 0 or below). Safe from any
// thread.
class ProcessPaths {
 public:
  virtual ~ProcessPaths() = default;

  // The raw bytes of the executable path of `pid`, not canonicalised and at most
  // kProcessPathMax bytes. An executable that was removed or replaced after the
  // process started still reports the path it was started from.
  virtual Result<std::string> executable_path(std::int32_t pid) = 0;

  // The identity of the image `pid` runs, taken from the running process itself,
  // not from a path: it stays that of the started file when the file is later
  // removed, renamed or replaced, whatever now lies at the path it was started from.
  virtual Result<FileIdentity> image_identity(std::int32_t pid) = 0;

  // The short name of the process (what the process table lists).
  virtual Result<std::string> name(std::int32_t pid) = 0;
};

// The platform's queries (the real form; made once, never destroyed).
ProcessPaths& system_process_paths();

// The queries in force: the platform's unless a test installed others.
ProcessPaths& process_paths();

// Installs `paths` (not owned; it must outlive its use), or the platform's again
// for nullptr. Returns the one installed before.
ProcessPaths* set_process_paths(ProcessPaths* paths);

using ScopedProcessPaths = ScopedFacility<ProcessPaths, &set_process_paths>;

}  // namespace macsys
