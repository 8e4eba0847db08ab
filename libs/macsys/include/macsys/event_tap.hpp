#pragma once

// Event taps: a filter that sees input events before applications do and may drop
// them, served from the main run loop. Linux gives a daemon nothing of the kind, so
// the form in force by default keeps taps in memory; tests feed events through the
// installed taps and play the system's "disabled" notifications.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "macsys/cg_event.hpp"
#include "macsys/installable.hpp"

namespace macsys {

enum class EventTapPlacement : std::uint32_t { HeadInsert = 0, TailAppend = 1 };
enum class EventTapOptions : std::uint32_t { Default = 0, ListenOnly = 1 };

// Returns the event to pass on (possibly the one given) or null to drop it. Runs on
// the main thread.
using EventTapCallback = Event* (*)(EventType type, Event* event, void* user_info);

struct EventTap {
  EventTapLocation location = EventTapLocation::HIDEventTap;
  std::uint64_t mask = 0;  // bit n selects event type n
  EventTapCallback callback = nullptr;
  void* user_info = nullptr;
  std::atomic<bool> enabled{false};
};
using EventTapRef = std::shared_ptr<EventTap>;

struct RunLoopSource {
  EventTapRef tap;
};
using RunLoopSourceRef = std::shared_ptr<RunLoopSource>;

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // Null when the system refuses the tap (for instance without the access right).
  virtual EventTapRef create_tap(EventTapLocation location, EventTapPlacement placement,
                                 EventTapOptions options, std::uint64_t mask,
                                 EventTapCallback callback, void* user_info) = 0;
  virtual void enable(EventTap& tap, bool enable) = 0;
  virtual RunLoopSourceRef create_run_loop_source(const EventTapRef& tap, std::int64_t order) = 0;
  // The main run loop, common modes.
  virtual void add_to_main_run_loop(const RunLoopSourceRef& source) = 0;
  virtual void remove_from_main_run_loop(const RunLoopSourceRef& source) = 0;
};

class StandinEventTaps final : public EventTaps {
 public:
  EventTapRef create_tap(EventTapLocation location, EventTapPlacement placement,
                         EventTapOptions options, std::uint64_t mask, EventTapCallback callback,
                         void* user_info) override;
  void enable(EventTap& tap, bool enable) override;
  RunLoopSourceRef create_run_loop_source(const EventTapRef& tap, std::int64_t order) override;
  void add_to_main_run_loop(const RunLoopSourceRef& source) override;
  void remove_from_main_run_loop(const RunLoopSourceRef& source) override;

  // Controls.
  void set_creation_fails(bool fails);
  // Passes `event` through every tap in the main run loop that is enabled and
  // selects its type; nothing when a tap dropped it. Call it as the main thread.
  std::optional<Event> deliver(Event event);
  // The system disables every tap in the run loop and tells each one.
  void disable_all(EventType reason);

  // Observations.
  std::size_t taps_created() const;
  std::size_t taps_in_run_loop() const;
  std::vector<EventTapRef> taps_in_loop() const;

 private:
  mutable std::mutex mutex_;  // a leaf: callbacks run outside it
  bool creation_fails_ = false;
  std::size_t created_ = 0;
  std::vector<RunLoopSourceRef> run_loop_;
};

// The taps in force: the in-memory ones unless a test installed others.
EventTaps& event_taps();

// Installs `taps` (not owned; it must outlive its use), or the default again for
// nullptr. Returns the one installed before.
EventTaps* set_event_taps(EventTaps* taps);

using ScopedEventTaps = ScopedFacility<EventTaps, &set_event_taps>;

}  // namespace macsys
