#pragma once

// Who has a graphical session: the user ids the update must ask before it restarts
// the product, found with `who`, `id -u` and `launchctl print gui/UID`, plus the
// console owner. Every program runs through macsys::process_runner() by its fixed
// path; a program that cannot be started only leaves its uid out. Nothing here logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libzandorix::platform::macos {

inline constexpr const char* kWhoPath = "/usr/bin/who";
inline constexpr const char* kIdPath = "/usr/bin/id";
inline constexpr const char* kLaunchctlPath = "/bin/launchctl";

// A decimal 32-bit unsigned number: an optional leading "+", then digits only, no
// overflow. Nothing for anything else (also the empty text).
std::optional<std::uint32_t> parse_uid(std::string_view text);

// The ascending, never empty set of uids with a graphical launchd domain (0 stands
// for the login window). Blocking: runs the programs one after another.
std::vector<std::uint32_t> gui_session_uids();

// The owner of /dev/console as the owner column of a long listing would show it:
// with "-n" the numeric uid, otherwise the account name (the number when the uid
// has no name). Empty when the device cannot be examined.
std::string console_owner(std::string_view flag);

}  // namespace libzandorix::platform::macos
