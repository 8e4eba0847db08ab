#pragma once

// Start-up of the root service: who it runs as, the root-update thread, then the
// protected IPC server on the calling (main) thread for the life of the process.
// It sits in the executable, above both the IPC server and the updater it starts,
// so that neither the platform layer nor the IPC layer has to know the other.

#include <cstddef>

namespace libzandorix::platform::macos {

// Name of the thread that runs the root-update scheduler (the OS name may be cut
// to 15 characters; logs carry the whole name).
inline constexpr const char* kUpdaterThreadName = "zandorix-auto-update";
// Stack of that thread, in bytes (2 MiB).
inline constexpr std::size_t kUpdaterThreadStackBytes = 0x200000;

// Returns only after the IPC server has stopped (it could not start).
void start_service();

}  // namespace libzandorix::platform::macos
