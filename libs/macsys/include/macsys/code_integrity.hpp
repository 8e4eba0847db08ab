#pragma once

// Whether the code a running process executes is what was installed. On macOS
// this is the dynamic code-signature check of the process named by its audit token
// (valid signature, hardened runtime, the maker's team identifier). The Linux
// stand-in refuses a process that is being traced (any of its threads) or that
// maps for execution a file not owned by root or writable by its group or by
// others: a preloaded library, a library or program from a user's folder, a
// memory file of the user's.

#include <cstdint>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

class CodeIntegrity {
 public:
  virtual ~CodeIntegrity() = default;

  // Nothing when the process's running code is as installed; otherwise a
  // PermissionDenied error whose message is the reason (also when the process
  // cannot be inspected). Safe from any thread.
  virtual Result<void> check(std::int32_t pid) const = 0;
};

// The operating system's check.
const CodeIntegrity& system_code_integrity();

// The check in force: the system's unless a test installed another.
const CodeIntegrity& code_integrity();

// Installs `check` (not owned; it must outlive its use), or the system's again for
// nullptr. Returns the one installed before.
const CodeIntegrity* set_code_integrity(const CodeIntegrity* check);

using ScopedCodeIntegrity = ScopedFacility<const CodeIntegrity, &set_code_integrity>;

}  // namespace macsys
