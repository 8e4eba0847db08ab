#pragma once

// CoreGraphics events: the event model, event sources, event creation and posting.
// Linux has no window server to post to, so the form in force by default is an
// in-memory one that records what it is asked to post (bounded, oldest dropped);
// tests install their own instance to fail creation and to read what was posted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

// Event types, with the values CoreGraphics gives them.
enum class EventType : std::uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  TabletPointer = 23,
  TabletProximity = 24,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// Modifier and state bits of an event's flags.
namespace event_flags {
inline constexpr std::uint64_t kNonCoalesced = 0x100;
inline constexpr std::uint64_t kAlphaShift = 0x10000;  // caps lock
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kAlternate = 0x80000;  // option
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kNumericPad = 0x200000;
inline constexpr std::uint64_t kHelp = 0x400000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;
}  // namespace event_flags

// Integer fields of an event that this system reads or writes.
inline constexpr std::uint32_t kEventSourceUserData = 42;
inline constexpr std::uint32_t kEventSourceStateID = 45;

enum class EventSourceStateId : std::int32_t {
  Private = -1,
  CombinedSessionState = 0,
  HIDSystemState = 1,
};

enum class EventTapLocation : std::uint32_t {
  HIDEventTap = 0,
  SessionEventTap = 1,
  AnnotatedSessionEventTap = 2,
};

enum class ScrollEventUnit : std::uint32_t { Pixel = 0, Line = 1 };

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// An event source. Sharing the pointer stands for retaining it, dropping it for
// releasing it.
struct EventSource {
  EventSourceStateId state_id = EventSourceStateId::CombinedSessionState;
};
using EventSourceRef = std::shared_ptr<const EventSource>;

struct Event {
  EventType type = EventType::Null;
  std::uint64_t flags = 0;
  std::uint16_t keycode = 0;  // keyboard events
  Point location{};
  std::uint32_t mouse_button = 0;
  ScrollEventUnit scroll_unit = ScrollEventUnit::Pixel;
  std::uint32_t wheel_count = 0;
  std::array<std::int32_t, 3> wheel{};  // wheel 1 (vertical), 2 (horizontal), 3
  std::int64_t source_user_data = 0;    // field 42
  std::int64_t source_state_id = 0;     // field 45
};
// One owner; dropping it releases the event.
using EventRef = std::unique_ptr<Event>;

// Fields 42 and 45; any other field reads as 0 and ignores writes.
std::int64_t get_integer_value_field(const Event& event, std::uint32_t field);
void set_integer_value_field(Event& event, std::uint32_t field, std::int64_t value);

// The event services. Every call may come from any thread.
class EventSystem {
 public:
  virtual ~EventSystem() = default;

  virtual Result<EventSourceRef> create_source(EventSourceStateId state) = 0;
  // An event at the current pointer position (a null source is allowed, as with
  // the system's own calls).
  virtual Result<EventRef> create_event(const EventSource* source) = 0;
  virtual Result<EventRef> create_keyboard_event(const EventSource* source, std::uint16_t keycode,
                                                 bool key_down) = 0;
  virtual Result<EventRef> create_mouse_event(const EventSource* source, EventType type,
                                              Point position, std::uint32_t button) = 0;
  virtual Result<EventRef> create_scroll_wheel_event(const EventSource* source,
                                                     ScrollEventUnit unit,
                                                     std::uint32_t wheel_count, std::int32_t wheel1,
                                                     std::int32_t wheel2, std::int32_t wheel3) = 0;
  // Takes the event over and posts it at `location`.
  virtual void post(EventTapLocation location, EventRef event) = 0;
};

// The in-memory event services, with controls for tests.
class StandinEventSystem final : public EventSystem {
 public:
  // Posted events kept for inspection; older ones are dropped.
  static constexpr std::size_t kMaxRecorded = 4096;

  struct Posted {
    EventTapLocation location;
    Event event;
  };

  Result<EventSourceRef> create_source(EventSourceStateId state) override;
  Result<EventRef> create_event(const EventSource* source) override;
  Result<EventRef> create_keyboard_event(const EventSource* source, std::uint16_t keycode,
                                         bool key_down) override;
  Result<EventRef> create_mouse_event(const EventSource* source, EventType type, Point position,
                                      std::uint32_t button) override;
  Result<EventRef> create_scroll_wheel_event(const EventSource* source, ScrollEventUnit unit,
                                             std::uint32_t wheel_count, std::int32_t wheel1,
                                             std::int32_t wheel2, std::int32_t wheel3) override;
  void post(EventTapLocation location, EventRef event) override;

  // Controls.
  void set_source_creation_fails(bool fails);
  void set_event_creation_fails(bool fails);
  void set_pointer(Point position);
  // The modifier state that new keyboard events start with.
  void set_keyboard_flags(std::uint64_t flags);
  // Called with every posted event before it is recorded, on the posting thread
  // (a stand-in event tap hooks in here).
  void set_post_observer(std::function<void(EventTapLocation, const Event&)> observer);

  std::vector<Posted> posted() const;
  void clear_posted();

 private:
  Result<EventRef> make_event(const EventSource* source, EventType type);

  mutable std::mutex mutex_;
  bool source_fails_ = false;
  bool event_fails_ = false;
  Point pointer_{};
  std::uint64_t keyboard_flags_ = 0;
  std::function<void(EventTapLocation, const Event&)> observer_;
  std::deque<Posted> posted_;
};

// The process's event services: the in-memory one unless a test installed another.
EventSystem& event_system();

// Installs `system` (not owned; it must outlive its use), or the default again for
// nullptr. Returns the one installed before.
EventSystem* set_event_system(EventSystem* system);

using ScopedEventSystem = ScopedFacility<EventSystem, &set_event_system>;

}  // namespace macsys
