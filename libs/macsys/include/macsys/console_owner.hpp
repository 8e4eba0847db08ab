#pragma once

// The user at the console: on macOS the console user owns /dev/console; at the
// login window root does.

#include <cstdint>
#include <optional>
#include <string>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

class ConsoleOwner {
 public:
  virtual ~ConsoleOwner() = default;

  // The uid of the console user, or why it cannot be told. Safe from any thread.
  virtual Result<std::uint32_t> owner_uid() const = 0;
};

// The owner of a console device file (stat, following links). The system's reads
// the build setting's device (normally "/dev/console"); tests make their own over
// a file they own.
class ConsoleDeviceOwner final : public ConsoleOwner {
 public:
  explicit ConsoleDeviceOwner(std::string device_path) : device_path_(std::move(device_path)) {}
  Result<std::uint32_t> owner_uid() const override;

 private:
  std::string device_path_;
};

// The operating system's facility.
const ConsoleOwner& system_console_owner();

// The facility in force: the system's unless a test installed another.
const ConsoleOwner& console_owner();

// Installs `facility` (not owned; it must outlive its use), or the system's again
// for nullptr. Returns the one installed before.
const ConsoleOwner* set_console_owner(const ConsoleOwner* facility);

using ScopedConsoleOwner = ScopedFacility<const ConsoleOwner, &set_console_owner>;

// The console user's uid from the facility in force, or nothing when it cannot be
// told (callers that only act on a known user).
std::optional<std::uint32_t> console_owner_uid();

}  // namespace macsys
