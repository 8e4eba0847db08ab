#pragma once

// The machine UID: the platform UUID that the machine key of sealed secrets is made
// from. The first successful query is cached for the life of the process; the first
// call runs a bounded retry loop, since the platform's registry can be unready just
// after boot.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qem_common {

// The machine UID bytes. When the platform UUID cannot be read, the device's
// Ed25519 public key stands in for that call (not cached; the next call queries
// again), or the empty text while no key-pair source is installed
// (`password_security::set_device_public_key_source`). Never fails.
std::string machine_uid();

// The platform UUID alone: the cached text, else one more query; nothing when the
// query fails (logged, at most 30 such lines per process). Sealing uses only this,
// never the public-key stand-in.
std::optional<std::string> platform_machine_uid();

// The first-call retry loop (8 attempts, 16 as root, 50 ms after each failure). Runs
// once per process; later calls return at once. Concurrent first callers wait for it.
void machine_uid_with_retries();

namespace test_hooks {
// Forgets the cached UID, the run of the retry loop and the failure-line count, so
// that the next call behaves as the first one of a process. `sleep` replaces the
// pause between attempts (nullptr: the real sleep). Tests only.
void reset_machine_uid(std::function<void(std::chrono::milliseconds)> sleep = nullptr);
}  // namespace test_hooks

}  // namespace qem_common
