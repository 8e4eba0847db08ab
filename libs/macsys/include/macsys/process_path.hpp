#pragma once

// The executable file of a running process, as the system recorded it when the
// process started (proc_pidpath on macOS, /proc/PID/exe on Linux).

#include <cstdint>
#include <optional>
#include <string>

namespace macsys {

// Longest path the query returns, in bytes (PROC_PIDPATHINFO_MAXSIZE).
inline constexpr std::size_t kProcessPathMax = 4096;

// The raw bytes of the executable path of `pid`, not canonicalised and at most
// kProcessPathMax bytes, or nothing when the process does not exist or cannot be
// inspected. An executable that was removed or replaced after the process started
// still reports the path it was started from. On failure `error`, when given,
// receives the errno of the query.
std::optional<std::string> process_executable_path(std::int32_t pid, int* error = nullptr);

// Device and inode of a file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the image `pid` runs, taken from the running process itself, not
// from a path: it stays that of the started file when the file is later removed,
// renamed or replaced, whatever now lies at the path it was started from. Nothing
// when the process does not exist or cannot be inspected; `error`, when given,
// receives the errno.
std::optional<FileIdentity> process_image_identity(std::int32_t pid, int* error = nullptr);

// The short name of the process (what the process table lists), or nothing.
std::optional<std::string> process_name(std::int32_t pid);

}  // namespace macsys
