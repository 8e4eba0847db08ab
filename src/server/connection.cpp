/*
 * Keeps the server's process-wide session state: tables of switch-sides UUIDs, permission records
 * and connections, each behind its own mutex, plus atomic counters and flags. The accessors build
 * their object on first use and never destroy it, so references stay valid through exit, but code
 * that uses a table's reference must lock its mutex itself. The functions here lock one table at a
 * time. Expired UUID entries are dropped by later calls, not by a timer.
 */
#include "libzandorix/server/connection.hpp"

#include <algorithm>
#include <utility>

namespace libzandorix::server::connection {

namespace {

// Age in whole seconds, or nothing when the instant lies after `now` (its age
// cannot be computed, and such an entry is kept).
std::optional<std::int64_t> age_seconds(Clock::time_point inserted, Clock::time_point now) {
  if (inserted > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - inserted).count();
}

bool expired(Clock::time_point inserted, Clock::time_point now) {
  auto age = age_seconds(inserted, now);
  // Age is cut to whole seconds and must exceed the limit, so at the limit plus 0.9 seconds an
  // entry is still kept.
  return age && *age > kSwitchSidesMaxAgeSeconds;
}

}  // namespace

SwitchSidesUuidMap& SWITCH_SIDES_UUID_MAP() {
  static SwitchSidesUuidMap& map = *new SwitchSidesUuidMap;
  return map;
}

SwitchSidesCheckMap& SWITCH_SIDES_CHECK_MAP() {
  static SwitchSidesCheckMap& map = *new SwitchSidesCheckMap;
  return map;
}

void insert_switch_sides_uuid(std::string peer_id, const Uuid& uuid) {
  insert_switch_sides_uuid(std::move(peer_id), uuid, Clock::now());
}

void insert_switch_sides_uuid(std::string peer_id, const Uuid& uuid, Clock::time_point now) {
  auto& map = SWITCH_SIDES_UUID_MAP();
  std::lock_guard lock(map.mutex);
  // Old entries leave here, before the new one goes in, so they can outstay the limit until the
  // next insert.
  std::erase_if(map.entries, [now](const auto& kv) { return expired(kv.second.first, now); });
  // A second insert for the same peer replaces its UUID and restarts its age.
  map.entries.insert_or_assign(std::move(peer_id), std::pair{now, uuid});
}

void insert_switch_sides_check(std::string peer_id, const Uuid& uuid, Clock::time_point inserted) {
  auto& map = SWITCH_SIDES_CHECK_MAP();
  std::lock_guard lock(map.mutex);
  // Replacing an entry also clears its used mark, so a peer's consumed UUID gives way to a fresh
  // one. Old entries are not dropped here but at the next check.
  map.entries.insert_or_assign(std::move(peer_id), SwitchSidesCheckEntry{inserted, uuid, false});
}

qem_common::Result<bool> check_switch_sides_uuid(const qem_common::Result<Uuid>& uuid,
                                                 SwitchSidesAction action,
                                                 std::string_view peer_id) {
  return check_switch_sides_uuid(uuid, action, peer_id, Clock::now());
}

qem_common::Result<bool> check_switch_sides_uuid(const qem_common::Result<Uuid>& uuid,
                                                 SwitchSidesAction action,
                                                 std::string_view peer_id, Clock::time_point now) {
  // An error passed in comes back as an error, before the map is locked or pruned; false is kept
  // for a UUID that does not qualify.
  if (!uuid) return std::unexpected(uuid.error());
  auto& map = SWITCH_SIDES_CHECK_MAP();
  std::lock_guard lock(map.mutex);
  // Pruning comes before the lookup, so an expired entry answers false just like an unknown peer.
  std::erase_if(map.entries, [now](const auto& kv) { return expired(kv.second.inserted, now); });
  auto it = map.entries.find(peer_id);
  if (it == map.entries.end() || it->second.uuid != *uuid || it->second.used) return false;
  // Marking under the same lock as the test lets just one of two concurrent Consume calls get
  // true; another action leaves the entry usable.
  if (action == SwitchSidesAction::Consume) it->second.used = true;
  return true;
}

ControlPermissionList& CONTROL_PERMISSIONS() {
  static ControlPermissionList& list = *new ControlPermissionList;
  return list;
}

std::optional<bool> control_permissions_remote_modify() {
  auto& list = CONTROL_PERMISSIONS();
  std::lock_guard lock(list.mutex);
  auto any = [&](RemoteModify state) {
    return std::ranges::any_of(list.records,
                               [state](const auto& r) { return r.remote_modify == state; });
  };
  // Disallowed is looked for first, so one such record outweighs others that allow; with neither
  // present the answer is left open as nullopt.
  if (any(RemoteModify::Disallowed)) return false;
  if (any(RemoteModify::Allowed)) return true;
  return std::nullopt;
}

VideoConnectionList& video_conn_list() {
  static VideoConnectionList& list = *new VideoConnectionList;
  return list;
}

std::size_t video_conn_count() {
  auto& list = video_conn_list();
  std::lock_guard lock(list.mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(list.entries, [](const auto& e) { return !e.excluded; }));
}

ActiveConnectionList& ACTIVE_CONNECTIONS() {
  static ActiveConnectionList& list = *new ActiveConnectionList;
  return list;
}

std::vector<std::int32_t> active_conns() {
  auto& list = ACTIVE_CONNECTIONS();
  std::lock_guard lock(list.mutex);
  return list.ids;
}

std::atomic<std::size_t>& CONTROLLING_SESSION_COUNT() {
  static std::atomic<std::size_t>& v = *new std::atomic<std::size_t>(0);
  return v;
}

std::atomic<std::int64_t>& CLICK_TIME() {
  static std::atomic<std::int64_t>& v = *new std::atomic<std::int64_t>(0);
  return v;
}

std::atomic<std::int64_t>& MOUSE_MOVE_TIME() {
  static std::atomic<std::int64_t>& v = *new std::atomic<std::int64_t>(0);
  return v;
}

std::atomic<bool>& DEPLOY_FLAG() {
  static std::atomic<bool>& v = *new std::atomic<bool>(false);
  return v;
}

bool has_no_active_conns() {
  // The two reads happen at different moments, so together they are not one snapshot.
  return active_conns().empty() && CONTROLLING_SESSION_COUNT().load() == 0;
}

namespace test_hooks {
void reset_session_state() {
  {
    auto& m = SWITCH_SIDES_UUID_MAP();
    std::lock_guard lock(m.mutex);
    m.entries.clear();
  }
  {
    auto& m = SWITCH_SIDES_CHECK_MAP();
    std::lock_guard lock(m.mutex);
    m.entries.clear();
  }
  {
    auto& l = CONTROL_PERMISSIONS();
    std::lock_guard lock(l.mutex);
    l.records.clear();
  }
  {
    auto& l = video_conn_list();
    std::lock_guard lock(l.mutex);
    l.entries.clear();
  }
  {
    auto& l = ACTIVE_CONNECTIONS();
    std::lock_guard lock(l.mutex);
    l.ids.clear();
  }
  CONTROLLING_SESSION_COUNT().store(0);
  CLICK_TIME().store(0);
  MOUSE_MOVE_TIME().store(0);
  DEPLOY_FLAG().store(false);
}
}  // namespace test_hooks

}  // namespace libzandorix::server::connection
