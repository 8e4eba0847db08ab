#pragma once

// The process-wide session values that the IPC handler answers from and writes:
// the switch-sides grants, the connection lists and counters, the input times and
// the deployment flag. The connection code of the product's main program shares
// them; in the service the IPC handler is their only user, so most keep their
// initial values.
//
// Every value is created on first use and never destroyed. Each map and list has
// its own mutex, held only for the one operation; no operation takes two. The
// counters and flags are sequentially consistent atomics, readable from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libzandorix/server/uuid.hpp"
#include "qem_common/error.hpp"

namespace libzandorix::server::connection {

using Clock = std::chrono::steady_clock;

// An entry is dropped once its age in whole seconds passes this (so after ten
// seconds); the same limit bounds how long a switch-sides request is remembered.
inline constexpr std::int64_t kSwitchSidesMaxAgeSeconds = 9;

enum class SwitchSidesAction : std::uint8_t { Check, Consume };

struct SwitchSidesCheckEntry {
  Clock::time_point inserted;
  Uuid uuid{};
  bool used = false;
};

// Peer id -> (instant of the request, UUID): filled by Data::SwitchSidesRequest.
struct SwitchSidesUuidMap {
  std::mutex mutex;
  std::map<std::string, std::pair<Clock::time_point, Uuid>, std::less<>> entries;
};
SwitchSidesUuidMap& SWITCH_SIDES_UUID_MAP();

// Peer id -> grant that Data::SwitchSidesUuid checks. A separate map: a request
// recorded above is not visible here.
struct SwitchSidesCheckMap {
  std::mutex mutex;
  std::map<std::string, SwitchSidesCheckEntry, std::less<>> entries;
};
SwitchSidesCheckMap& SWITCH_SIDES_CHECK_MAP();

// Stores (now, uuid) under `peer_id`, replacing an older entry for that id, and
// first drops entries older than kSwitchSidesMaxAgeSeconds so that a peer sending
// request after request cannot grow the map without bound.
void insert_switch_sides_uuid(std::string peer_id, const Uuid& uuid);
void insert_switch_sides_uuid(std::string peer_id, const Uuid& uuid, Clock::time_point now);

// Records a grant for `check_switch_sides_uuid` (the connection code that accepts a
// switched session does this).
void insert_switch_sides_check(std::string peer_id, const Uuid& uuid, Clock::time_point inserted);

// Prunes the check map, then answers whether `peer_id` holds an unused grant for
// `uuid`; Consume marks a matching grant used. A parse failure passes through.
qem_common::Result<bool> check_switch_sides_uuid(const qem_common::Result<Uuid>& uuid,
                                                 SwitchSidesAction action,
                                                 std::string_view peer_id);
qem_common::Result<bool> check_switch_sides_uuid(const qem_common::Result<Uuid>& uuid,
                                                 SwitchSidesAction action,
                                                 std::string_view peer_id, Clock::time_point now);

// Remote-modify state of a control-permission record.
enum class RemoteModify : std::uint8_t { Unset = 0, Disallowed = 1, Allowed = 2 };
struct ControlPermissions {
  RemoteModify remote_modify = RemoteModify::Unset;
};
struct ControlPermissionList {
  std::mutex mutex;
  std::vector<ControlPermissions> records;
};
ControlPermissionList& CONTROL_PERMISSIONS();

// false when any record disallows, else true when any allows, else nothing.
std::optional<bool> control_permissions_remote_modify();

// One video connection. `excluded` marks one that the connection code does not count
// (Data::VideoConnCount counts the entries where it is clear).
struct VideoConnection {
  std::int32_t conn_id = 0;
  bool excluded = false;
};
struct VideoConnectionList {
  std::mutex mutex;
  std::vector<VideoConnection> entries;
};
VideoConnectionList& video_conn_list();
// Entries whose flag is clear, counted under the list's mutex.
std::size_t video_conn_count();

struct ActiveConnectionList {
  std::mutex mutex;
  std::vector<std::int32_t> ids;
};
ActiveConnectionList& ACTIVE_CONNECTIONS();
std::vector<std::int32_t> active_conns();

std::atomic<std::size_t>& CONTROLLING_SESSION_COUNT();
std::atomic<std::int64_t>& CLICK_TIME();
std::atomic<std::int64_t>& MOUSE_MOVE_TIME();
std::atomic<bool>& DEPLOY_FLAG();

// True when no connection is active and no controlling session is reported.
bool has_no_active_conns();

namespace test_hooks {
// Empties the maps and lists and zeroes the counters. Tests only.
void reset_session_state();
}  // namespace test_hooks

}  // namespace libzandorix::server::connection
