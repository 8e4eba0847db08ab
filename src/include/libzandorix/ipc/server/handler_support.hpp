#pragma once

// The launch flags of the process, which the IPC handler answers from.

#include <span>
#include <string>

namespace libzandorix {

// True when the first argument after the program path is exactly "--server".
bool is_server_process();
// True when there is no first argument, or it does not begin with "--".
bool is_plain_launch();

// The two rules on an argument vector (program path first).
bool is_server_process_args(std::span<const std::string> args);
bool is_plain_launch_args(std::span<const std::string> args);

namespace test_hooks {
// Replaces the flags computed from the command line; nothing restores the real
// ones. Tests only.
void set_launch_flags(bool server_process, bool plain_launch);
}  // namespace test_hooks

}  // namespace libzandorix
