#pragma once

// The machine's platform UUID: the text that secrets at rest are bound to.
// On macOS it is the I/O Registry's IOPlatformUUID; on Linux /etc/machine-id stands
// in for it (the same text for root and for every user).

#include <filesystem>
#include <memory>
#include <string>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

class MachineUidSource {
 public:
  virtual ~MachineUidSource() = default;

  // One query of the platform UUID: the UUID text, or why it could not be read.
  // Called from any thread; implementations keep no cache (the caller caches the
  // first success).
  virtual Result<std::string> platform_uuid() = 0;
};

// The platform's source (the real form; made once, never destroyed).
MachineUidSource& system_machine_uid_source();

// A new platform source. On Linux it reads /etc/machine-id (32 hexadecimal digits)
// and gives it in the platform's UUID form: 36 characters, upper-case, with the
// four hyphens (3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4A).
std::unique_ptr<MachineUidSource> create_machine_uid_source();

// The same reader over another file (tests point it at their own).
std::unique_ptr<MachineUidSource> create_machine_uid_source(std::filesystem::path machine_id_file);

// The source in force: the platform's unless a test installed another.
MachineUidSource& machine_uid_source();

// Installs `source` (not owned; it must outlive its use) as the source in force, or
// the platform's again for nullptr. Returns the one installed before.
MachineUidSource* set_machine_uid_source(MachineUidSource* source);

using ScopedMachineUidSource = ScopedFacility<MachineUidSource, &set_machine_uid_source>;

}  // namespace macsys
