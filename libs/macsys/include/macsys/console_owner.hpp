#pragma once

// The user at the console: the owner of the console device (on macOS the console
// user owns /dev/console; at the login window root does).

#include <cstdint>
#include <optional>
#include <string>

namespace macsys {

// The device whose owner names the console user. Defaults to the build setting
// (normally "/dev/console"); tests point it at a file they own.
std::string console_device_path();
void set_console_device_path(std::string path);

// Owner uid of the console device (stat, following links), or nothing when it
// cannot be read.
std::optional<std::uint32_t> console_owner_uid();

}  // namespace macsys
