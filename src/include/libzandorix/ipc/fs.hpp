#pragma once

// The socket directory, stale entries and pid file of an IPC channel. Every call
// that touches a directory entry works relative to a descriptor of the directory
// opened without following links, so a directory swapped for a link between two
// checks is never followed.
//
// All calls are blocking file-system calls made on the caller's thread; the IPC
// server makes them on its runtime thread before it accepts anything.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"

namespace libzandorix::ipc::ipc_fs {

// Longest pid-file prefix that is read, in bytes.
inline constexpr std::size_t kPidFileReadMax = 64;

// "_service" and the "_uinput_" channels share root's directory and are
// authorised; every other postfix is per-user.
bool is_service_scoped(std::string_view postfix);

// Mode the channel's directory is created with or repaired to: 0711 or 0700.
unsigned directory_mode(std::string_view postfix);
// Mode of the channel's socket file: 0666 or 0600.
unsigned socket_mode(std::string_view postfix);

// What secure_parent_dir had to correct. Any correction asks for a scrub of the
// channel's entries; a directory taken over from another owner holds nothing of a
// live server of ours, so nothing in it is probed either.
struct DirRepair {
  bool owner = false;  // given to root from another owner
  bool mode = false;   // permission bits corrected
  bool any() const { return owner || mode; }
};

// Opens, repairs and verifies the directory `parent` of the channel `postfix`:
// created when missing, given to root when a root process opens a service-scoped
// directory owned by someone else, mode corrected.
qem_common::Result<DirRepair> secure_parent_dir(std::string_view postfix,
                                                const std::string& parent);

// Success when the path `parent` still names the directory open on `dir_fd`
// (links not followed). The checks and repairs above work on the descriptor, but
// everything after them goes by path: an owner could have moved the directory
// away and put another entry under its name in between. Once this passes, the
// directory is the caller's own, and in sticky /tmp nobody else can move it.
qem_common::Result<void> verify_parent_unmoved(int dir_fd, std::string_view postfix,
                                               const std::string& parent);

// The pid recorded in a pid file, or nothing (missing, not a regular file, a link,
// empty, not a positive decimal number).
std::optional<std::uint32_t> read_pid_file(const std::string& path);

// Records `pid` in the pid file: mode 0600, owned by `expected_uid`, decimal digits
// without a line feed. The error text is the complete reason.
qem_common::Result<void> write_pid_file(const std::string& path, std::uint32_t pid,
                                        std::uint32_t expected_uid);

// Removes the entry `name` of the directory open on `dir_fd` (`parent` is its path,
// for messages): a link is removed as a link, a directory only when empty. A
// missing entry is success.
qem_common::Result<void> remove_parent_entry_by_fd(int dir_fd, const std::string& parent,
                                                   std::string_view name);

// True when a live server answers on the channel: it accepts a connection and, on
// "_service", answers a configuration read with the records. Runs on the caller's
// runtime; bounded by two IPC waits of 1000 ms.
boost::asio::awaitable<bool> probe_existing_server(std::string postfix);
// The same for a socket at an explicit path.
boost::asio::awaitable<bool> probe_existing_server_at(std::string postfix, std::string socket_path);

}  // namespace libzandorix::ipc::ipc_fs
