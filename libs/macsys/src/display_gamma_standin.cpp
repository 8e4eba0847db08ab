/*
 * Keeps displays in memory and answers gamma, UUID and reconfiguration calls from that record,
 * with no hardware behind it. Each display holds a current table, which set_transfer_by_table
 * changes, and a profile table, which the restore calls copy back over it. Other methods add
 * displays, switch them offline or inject errors, and the counters let a caller see what was done.
 * One mutex guards all of this state, and callbacks run without it.
 */
#include <fmt/format.h>

#include <algorithm>

#include "macsys/displays.hpp"

namespace macsys {

namespace {

// A display call the system refused with `code`.
std::unexpected<Error> display_error(std::int32_t code) {
  return make_error(code == kDisplayIllegalArgument ? ErrorKind::InvalidInput : ErrorKind::Other,
                    fmt::format("display call failed (error {})", code));
}

}  // namespace

GammaTables StandinDisplays::ramp(std::uint32_t samples) {
  GammaTables t;
  for (std::uint32_t i = 0; i < samples; ++i) {
    // A single sample would divide by zero, so it becomes 1.0. Zero samples skip the loop and give
    // empty tables.
    const float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
    t.red.push_back(v);
    t.green.push_back(v);
    t.blue.push_back(v);
  }
  return t;
}

std::vector<DisplayId> StandinDisplays::online_displays() {
  std::lock_guard lock(mutex_);
  std::vector<DisplayId> ids;
  for (const auto& [id, d] : displays_) {
    if (d.online) ids.push_back(id);
  }
  return ids;
}

// Answers for offline displays too. An empty result means either an unknown display or a known one
// without a UUID.
std::optional<std::string> StandinDisplays::display_uuid(DisplayId display) {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(display);
  if (it == displays_.end()) return std::nullopt;
  return it->second.uuid;
}

std::uint32_t StandinDisplays::gamma_table_capacity(DisplayId display) {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(display);
  return it == displays_.end() ? 0 : it->second.capacity;
}

// An unknown or offline display is reported before an injected error, so fail_get shows only while
// the display is online.
Result<GammaTables> StandinDisplays::get_transfer_by_table(DisplayId display,
                                                           std::uint32_t capacity) {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(display);
  if (it == displays_.end() || !it->second.online) return display_error(kDisplayIllegalArgument);
  if (it->second.get_error != 0) return display_error(it->second.get_error);
  GammaTables out = it->second.current;
  // Takes the first entries and does not resample: with 1024 held and a capacity of 256, the
  // caller gets entries 0 to 255. Green and blue are cut to the length found for red.
  const std::size_t n = std::min<std::size_t>(capacity, out.red.size());
  out.red.resize(n);
  out.green.resize(n);
  out.blue.resize(n);
  return out;
}

std::int32_t StandinDisplays::set_transfer_by_table(DisplayId display, std::uint32_t size,
                                                    std::span<const float> red,
                                                    std::span<const float> green,
                                                    std::span<const float> blue) {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(display);
  if (it == displays_.end() || !it->second.online) return kDisplayIllegalArgument;
  Display& d = it->second;
  // Counted before the injected error and the size check, so refused attempts count as well. Calls
  // for an unknown or offline display do not.
  ++d.set_calls;
  if (d.set_error != 0) return d.set_error;
  // Each channel must hold at least size values, or the assignments below would read past its end.
  // Longer spans are accepted and their tail is ignored.
  if (size == 0 || red.size() < size || green.size() < size || blue.size() < size) {
    return kDisplayIllegalArgument;
  }
  d.current.red.assign(red.begin(), red.begin() + size);
  d.current.green.assign(green.begin(), green.begin() + size);
  d.current.blue.assign(blue.begin(), blue.begin() + size);
  return 0;
}

void StandinDisplays::restore_color_sync_settings() {
  std::lock_guard lock(mutex_);
  ++color_sync_restores_;
  // Offline displays are reset too; injected errors and call counts stay as they are.
  for (auto& [id, d] : displays_) d.current = d.profile;
}

Result<void> StandinDisplays::register_reconfiguration_callback(
    DisplayReconfigurationCallback callback, void* user_info) {
  std::lock_guard lock(mutex_);
  callbacks_.emplace_back(callback, user_info);
  return {};
}

Result<void> StandinDisplays::remove_reconfiguration_callback(
    DisplayReconfigurationCallback callback, void* user_info) {
  std::lock_guard lock(mutex_);
  // Callback and user_info must both match. Registration does not filter duplicates, and one
  // removal erases only the first match, so a pair registered twice needs two removals.
  auto it = std::find(callbacks_.begin(), callbacks_.end(), std::pair(callback, user_info));
  if (it == callbacks_.end()) return display_error(kDisplayIllegalArgument);
  callbacks_.erase(it);
  return {};
}

void StandinDisplays::add_display(DisplayId id, std::optional<std::string> uuid,
                                  std::uint32_t capacity, std::optional<GammaTables> profile) {
  std::lock_guard lock(mutex_);
  Display d;
  d.uuid = std::move(uuid);
  d.capacity = capacity;
  // A capacity of 0 still gets a 256-entry ramp as its profile, although gamma_table_capacity goes
  // on reporting 0.
  d.profile = profile ? std::move(*profile) : ramp(capacity == 0 ? 256 : capacity);
  d.current = d.profile;
  // An id that already exists gets a whole new record, so its injected errors, call count and
  // current table are lost.
  displays_.insert_or_assign(id, std::move(d));
}

void StandinDisplays::set_online(DisplayId id, bool online) {
  std::lock_guard lock(mutex_);
  if (auto it = displays_.find(id); it != displays_.end()) it->second.online = online;
}

void StandinDisplays::remove_display(DisplayId id) {
  std::lock_guard lock(mutex_);
  displays_.erase(id);
}

void StandinDisplays::set_uuid(DisplayId id, std::optional<std::string> uuid) {
  std::lock_guard lock(mutex_);
  if (auto it = displays_.find(id); it != displays_.end()) it->second.uuid = std::move(uuid);
}

void StandinDisplays::set_capacity(DisplayId id, std::uint32_t capacity) {
  std::lock_guard lock(mutex_);
  // Only the reported capacity changes; the current and profile tables keep their lengths.
  if (auto it = displays_.find(id); it != displays_.end()) it->second.capacity = capacity;
}

void StandinDisplays::fail_get(DisplayId id, std::int32_t error) {
  std::lock_guard lock(mutex_);
  // The error stays in force for later reads until it is set to 0.
  if (auto it = displays_.find(id); it != displays_.end()) it->second.get_error = error;
}

void StandinDisplays::fail_set(DisplayId id, std::int32_t error) {
  std::lock_guard lock(mutex_);
  if (auto it = displays_.find(id); it != displays_.end()) it->second.set_error = error;
}

void StandinDisplays::restore_profile(DisplayId id) {
  std::lock_guard lock(mutex_);
  // Resets one display and leaves color_sync_restores_ alone, unlike restore_color_sync_settings.
  if (auto it = displays_.find(id); it != displays_.end()) it->second.current = it->second.profile;
}

void StandinDisplays::reconfigure(DisplayId id, std::uint32_t flags) {
  std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Callbacks are called from a copy with the mutex released, so they can use this object, even
    // to register or remove callbacks. One removed after the copy is still called in this round.
    callbacks = callbacks_;
  }
  for (const auto& [callback, user_info] : callbacks) callback(id, flags, user_info);
}

GammaTables StandinDisplays::current(DisplayId id) const {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(id);
  return it == displays_.end() ? GammaTables{} : it->second.current;
}

GammaTables StandinDisplays::profile(DisplayId id) const {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(id);
  return it == displays_.end() ? GammaTables{} : it->second.profile;
}

// True only if each channel has entries and all of them are exactly zero. An unknown display or an
// empty table is not black, since all_of alone would accept an empty range.
bool StandinDisplays::is_black(DisplayId id) const {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(id);
  if (it == displays_.end()) return false;
  const auto& t = it->second.current;
  auto zero = [](const std::vector<float>& v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](float f) { return f == 0.0f; });
  };
  return zero(t.red) && zero(t.green) && zero(t.blue);
}

std::size_t StandinDisplays::color_sync_restores() const {
  std::lock_guard lock(mutex_);
  return color_sync_restores_;
}

std::size_t StandinDisplays::registered_callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

std::size_t StandinDisplays::set_calls(DisplayId id) const {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(id);
  return it == displays_.end() ? 0 : it->second.set_calls;
}

namespace {

// The default starts with no displays; they appear only through add_display.
DisplayServices& default_services() {
  static auto* services = new StandinDisplays();
  return *services;
}

}  // namespace

DisplayServices& display_services() { return slot_of<DisplayServices, &default_services>().get(); }

DisplayServices* set_display_services(DisplayServices* services) {
  return slot_of<DisplayServices, &default_services>().set(services);
}

}  // namespace macsys
