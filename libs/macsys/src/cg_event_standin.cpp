/*
 * Builds input events in memory and records posted ones instead of delivering them. Each event
 * creator takes the mutex, lets make_event fill the common fields from the current settings, then
 * adds its own. Setters affect only events made afterwards, because the values are copied in at
 * creation. Posting shows the event to the observer, then stores a copy that posted() returns.
 */
#include "macsys/cg_event.hpp"

namespace macsys {

// Fields other than these two read as 0, which a caller cannot tell from a stored 0.
std::int64_t get_integer_value_field(const Event& event, std::uint32_t field) {
  switch (field) {
    case kEventSourceUserData:
      return event.source_user_data;
    case kEventSourceStateID:
      return event.source_state_id;
    default:
      return 0;
  }
}

// A write to any other field is dropped without an error.
void set_integer_value_field(Event& event, std::uint32_t field, std::int64_t value) {
  switch (field) {
    case kEventSourceUserData:
      event.source_user_data = value;
      break;
    case kEventSourceStateID:
      event.source_state_id = value;
      break;
    default:
      break;
  }
}

// Fails by its own switch: source_fails_ leaves event creation working, and event_fails_ leaves
// this working.
Result<EventSourceRef> StandinEventSystem::create_source(EventSourceStateId state) {
  std::lock_guard lock(mutex_);
  if (source_fails_) return make_error("event source creation failed");
  return std::make_shared<const EventSource>(EventSource{state});
}

// Takes no lock: callers must hold mutex_ while it reads event_fails_ and pointer_.
Result<EventRef> StandinEventSystem::make_event(const EventSource* source, EventType type) {
  if (event_fails_) return make_error("event creation failed");
  auto event = std::make_unique<Event>();
  event->type = type;
  event->location = pointer_;
  // Events created without a source carry the private state, as the system's own.
  event->source_state_id = static_cast<std::int64_t>(
      source != nullptr ? source->state_id : EventSourceStateId::Private);
  return event;
}

Result<EventRef> StandinEventSystem::create_event(const EventSource* source) {
  std::lock_guard lock(mutex_);
  return make_event(source, EventType::Null);
}

Result<EventRef> StandinEventSystem::create_keyboard_event(const EventSource* source,
                                                           std::uint16_t keycode, bool key_down) {
  std::lock_guard lock(mutex_);
  auto event = make_event(source, key_down ? EventType::KeyDown : EventType::KeyUp);
  // On failure there is no event to fill in, and the error goes back unchanged.
  if (event) {
    (*event)->keycode = keycode;
    (*event)->flags = keyboard_flags_;
  }
  return event;
}

Result<EventRef> StandinEventSystem::create_mouse_event(const EventSource* source, EventType type,
                                                        Point position, std::uint32_t button) {
  std::lock_guard lock(mutex_);
  auto event = make_event(source, type);
  // The given position replaces the pointer location that make_event put in; pointer_ itself does
  // not move.
  if (event) {
    (*event)->location = position;
    (*event)->mouse_button = button;
  }
  return event;
}

Result<EventRef> StandinEventSystem::create_scroll_wheel_event(
    const EventSource* source, ScrollEventUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
    std::int32_t wheel2, std::int32_t wheel3) {
  std::lock_guard lock(mutex_);
  auto event = make_event(source, EventType::ScrollWheel);
  if (event) {
    (*event)->scroll_unit = unit;
    (*event)->wheel_count = wheel_count;
    (*event)->wheel = {wheel1, wheel2, wheel3};
  }
  return event;
}

// Consumes the event; a null one is neither observed nor recorded. Recording comes after the
// observer returns, so if the observer posts B while handling A, the record reads B, A.
void StandinEventSystem::post(EventTapLocation location, EventRef event) {
  if (!event) return;
  std::function<void(EventTapLocation, const Event&)> observer;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy lets set_post_observer replace the observer while this call is still
    // running it.
    observer = observer_;
  }
  // Outside the lock: the observer may create or post events itself.
  if (observer) observer(location, *event);
  std::lock_guard lock(mutex_);
  // One entry is added per call, so dropping the oldest at the limit keeps the size at
  // kMaxRecorded or below.
  if (posted_.size() == kMaxRecorded) posted_.pop_front();
  posted_.push_back(Posted{location, *event});
}

void StandinEventSystem::set_source_creation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  source_fails_ = fails;
}

void StandinEventSystem::set_event_creation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  event_fails_ = fails;
}

void StandinEventSystem::set_pointer(Point position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

void StandinEventSystem::set_keyboard_flags(std::uint64_t flags) {
  std::lock_guard lock(mutex_);
  keyboard_flags_ = flags;
}

void StandinEventSystem::set_post_observer(
    std::function<void(EventTapLocation, const Event&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<StandinEventSystem::Posted> StandinEventSystem::posted() const {
  std::lock_guard lock(mutex_);
  // Copies the record under the lock, so later posts do not change the caller's list.
  return {posted_.begin(), posted_.end()};
}

void StandinEventSystem::clear_posted() {
  std::lock_guard lock(mutex_);
  posted_.clear();
}

namespace {

EventSystem& default_system() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* system = new StandinEventSystem();
  return *system;
}

}  // namespace

EventSystem& event_system() { return slot_of<EventSystem, &default_system>().get(); }

EventSystem* set_event_system(EventSystem* system) {
  return slot_of<EventSystem, &default_system>().set(system);
}

}  // namespace macsys
