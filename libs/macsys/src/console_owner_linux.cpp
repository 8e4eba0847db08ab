/*
 * Finds the console's owner as the uid that owns the console device node. The path comes from the
 * build settings, and each query stats it again, so a change of owner shows at the next call.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "macsys/console_owner.hpp"
#include "zandorix/build_settings.hpp"

namespace macsys {

Result<std::uint32_t> ConsoleDeviceOwner::owner_uid() const {
  struct stat st {};
  if (::stat(device_path_.c_str(), &st) != 0)
    return make_error(device_path_ + ": " + std::strerror(errno));
  return static_cast<std::uint32_t>(st.st_uid);
}

const ConsoleOwner& system_console_owner() {
  static auto* facility = new ConsoleDeviceOwner(std::string(zandorix::build::kConsoleDevicePath));
  return *facility;
}

}  // namespace macsys
