#pragma once

// The private world of the updater tests. Before main, as root, this test program
// moves into a mount namespace of its own (nothing it mounts is seen outside) with
// an /etc/group that has "wheel" (gid 0) and the build's IPC group,
// tmpfs over /tmp, /Applications, /Library, /var/root and /var/run, and a writable overlay over
// /usr/bin (where /bin points on Debian), so the fixed program paths of the
// updater can hold fakes. Fakes are the scripts of tests/fakes/, bind-mounted at
// the fixed paths; they keep their state and calls in kFakeState.
//
// The same program, started with kIpcServerArg, serves the product's main IPC
// channel of its effective user and nothing else: the tests copy it to the
// installed path and run it as the product's per-user process. With a further
// argument (false, empty, other, silent, close) it answers every question so
// instead of running the real handler.

#include <string>

#include "zandorix/build_settings.hpp"

namespace updater_test {

inline constexpr const char* kFakeState = "/tmp/.zx-fakes";
// The build's release host; /etc/hosts of the namespace maps it to 127.0.0.1.
inline constexpr const char* kTestReleaseHost = zandorix::build::kReleaseHost;
inline constexpr const char* kIpcServerArg = "--zx-updater-ipc-server";

// Empty when the namespace is in place, else why not (the test must then fail).
const std::string& namespace_error();

// Binds tests/fakes/<script> at `target` (creating the mount point in the overlay).
void install_fake(const std::string& script, const std::string& target);
// Takes whatever is bound at `target` away, so the program cannot be started.
void remove_fake(const std::string& target);
// Binds a file that is not executable at `target`: spawning it fails.
void make_unstartable(const std::string& target);
// Empties kFakeState.
void reset_fake_state();
// Text of kFakeState/<name>, "" when missing.
std::string fake_file(const std::string& name);
void write_fake_file(const std::string& name, const std::string& content);

// The address the release host's name resolves to in the namespace (127.0.0.1
// unless a test moves it).
void resolve_release_host_to(const std::string& address);

// Binds a file owned by `uid` over /dev/console.
void set_console_owner(unsigned uid);

// The path of this test program.
std::string self_exe();

}  // namespace updater_test
