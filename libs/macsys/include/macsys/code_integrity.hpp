#pragma once

// Whether the process that connected runs the product's code as installed, judged
// from what the kernel recorded at connect, never from a pid looked up later.
//
// On macOS this is the dynamic code-signature check of the process named by its
// audit token (with its pid version): valid signature, hardened runtime, the
// maker's team identifier.
//
// On Linux the product's images are installed set-group-ID: root-owned, group
// `image_gid` (the build's IPC group), mode 2755. Executing one makes the group
// the process's effective gid, and the kernel records that gid in SO_PEERCRED at
// connect. The same exec runs the loader in secure mode (LD_PRELOAD and LD_AUDIT
// ignored) and makes the process non-dumpable (no ptrace, no /proc/PID/mem, no
// pidfd_getfd by its user); the kernel withholds the group when the exec is traced,
// from a nosuid mount, or inside a user namespace where the group has no mapping.
// A program that connected before it exec'd an image keeps its own gid in the
// record. So the connect-time effective gid proves the code.

#include <cstdint>
#include <optional>
#include <string>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"
#include "macsys/peer_credentials.hpp"

namespace macsys {

// What the installed code is known by.
struct CodeRequirement {
  // The group the product's images are installed with (Linux); nothing when the
  // group does not exist, which no process can then prove.
  std::optional<std::uint32_t> image_gid;
  // The group's name, for messages.
  std::string image_group;
};

class CodeIntegrity {
 public:
  virtual ~CodeIntegrity() = default;

  // Nothing when the connected process runs code as installed; otherwise a
  // PermissionDenied error whose message is the reason. Safe from any thread.
  virtual Result<void> check(const ConnectedPeer& peer,
                             const CodeRequirement& requirement) const = 0;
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
