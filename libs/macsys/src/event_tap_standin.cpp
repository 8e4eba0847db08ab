/*
 * Imitates event taps and the main run loop in memory. A tap made by create_tap gets events only
 * after its run loop source has been added; deliver then passes an event through the enabled taps
 * in the order they were added. The mutex guards the run loop list and the creation state, while
 * callbacks run without it.
 */
#include <algorithm>

#include "macsys/event_tap.hpp"

namespace macsys {

EventTapRef StandinEventTaps::create_tap(EventTapLocation location, EventTapPlacement,
                                         EventTapOptions, std::uint64_t mask,
                                         EventTapCallback callback, void* user_info) {
  std::lock_guard lock(mutex_);
  if (creation_fails_ || callback == nullptr) return nullptr;
  ++created_;
  auto tap = std::make_shared<EventTap>();
  tap->location = location;
  tap->mask = mask;
  tap->callback = callback;
  tap->user_info = user_info;
  tap->enabled = true;  // a new tap is enabled, as the system's are
  return tap;
}

void StandinEventTaps::enable(EventTap& tap, bool enable) { tap.enabled = enable; }

RunLoopSourceRef StandinEventTaps::create_run_loop_source(const EventTapRef& tap, std::int64_t) {
  if (!tap) return nullptr;
  // The source shares ownership of the tap, so the tap lives at least as long as the source is in
  // the run loop.
  return std::make_shared<RunLoopSource>(RunLoopSource{tap});
}

void StandinEventTaps::add_to_main_run_loop(const RunLoopSourceRef& source) {
  if (!source) return;
  std::lock_guard lock(mutex_);
  // A source already in the list is not added again, or its tap would see each event twice.
  if (std::find(run_loop_.begin(), run_loop_.end(), source) == run_loop_.end()) {
    run_loop_.push_back(source);
  }
}

void StandinEventTaps::remove_from_main_run_loop(const RunLoopSourceRef& source) {
  std::lock_guard lock(mutex_);
  run_loop_.erase(std::remove(run_loop_.begin(), run_loop_.end(), source), run_loop_.end());
}

void StandinEventTaps::set_creation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  creation_fails_ = fails;
}

std::optional<Event> StandinEventTaps::deliver(Event event) {
  for (const auto& tap : taps_in_loop()) {
    // Read anew for each tap, because an earlier callback may have changed or replaced the event.
    const auto type = static_cast<std::uint32_t>(event.type);
    // The mask has one bit per event type: type 10 needs bit 10, value 1024. Types of 64 and up
    // are skipped first, as shifting a 64-bit value that far is undefined.
    if (!tap->enabled || type >= 64 || (tap->mask & (std::uint64_t{1} << type)) == 0) continue;
    Event* passed = tap->callback(event.type, &event, tap->user_info);
    // A null return swallows the event, and later taps never see it.
    if (passed == nullptr) return std::nullopt;
    // A callback may edit the event in place or return another one, which is copied so that the
    // next tap sees it.
    if (passed != &event) event = *passed;
  }
  return event;
}

void StandinEventTaps::disable_all(EventType reason) {
  for (const auto& tap : taps_in_loop()) {
    // Disabled before the callback, so a callback that enables its tap again has the last word.
    // The notice ignores the mask and also goes to taps that were already disabled.
    tap->enabled = false;
    Event notice;
    notice.type = reason;
    (void)tap->callback(reason, &notice, tap->user_info);
  }
}

std::size_t StandinEventTaps::taps_created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::size_t StandinEventTaps::taps_in_run_loop() const {
  std::lock_guard lock(mutex_);
  return run_loop_.size();
}

// Copies the taps under the lock, so callbacks can add or remove sources while the caller walks
// the copy.
std::vector<EventTapRef> StandinEventTaps::taps_in_loop() const {
  std::lock_guard lock(mutex_);
  std::vector<EventTapRef> taps;
  for (const auto& s : run_loop_) taps.push_back(s->tap);
  return taps;
}

namespace {

EventTaps& default_taps() {
  static auto* taps = new StandinEventTaps();
  return *taps;
}

}  // namespace

EventTaps& event_taps() { return slot_of<EventTaps, &default_taps>().get(); }

EventTaps* set_event_taps(EventTaps* taps) { return slot_of<EventTaps, &default_taps>().set(taps); }

}  // namespace macsys
