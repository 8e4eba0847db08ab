#pragma once

// Writing files that must never be seen half-written.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "macsys/error.hpp"

namespace macsys {

// Writes all of `data` to `fd`, again after EINTR and short writes. A write that
// takes nothing fails as WriteZero "failed to write whole buffer"; any other
// failure is os_error(errno). errno is left as the failing write set it (EIO for
// one that took nothing), for callers that report it raw.
Result<void> write_all(int fd, std::string_view data);

// The step of write_file_atomically that failed, for callers that report each
// one apart.
enum class AtomicWriteStep { Create, SetMode, Write, Replace };

struct AtomicWriteFailure {
  AtomicWriteStep step;
  Error error;  // os_error of the failing call, or write_all's WriteZero
};

// Creates `temporary` exclusively (never following a link), sets exactly `mode`
// whatever the umask, writes `contents`, syncs it to the medium and renames it
// over `target`, so `target` holds either its old or its complete new contents.
// Returns the status of the new file (the renamed inode keeps it).
//
// A temporary that cannot be created is left alone: it may be another writer's
// (Create failures with AlreadyExists are the caller's cue to pick another name).
// After any later failure the temporary is removed and `target` is untouched.
std::expected<struct stat, AtomicWriteFailure> write_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temporary,
    std::string_view contents, mode_t mode);

}  // namespace macsys
