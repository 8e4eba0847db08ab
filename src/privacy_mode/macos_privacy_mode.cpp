/*
 * Blanks the online displays by loading all-zero gamma tables and drops input from the local
 * hardware through an event tap, then undoes both when the mode ends. Turning on installs the tap
 * on the main queue, saves a display's tables under its UUID and only then loads the black ones;
 * turning off removes the tap and writes the saved tables back. In between, a display
 * reconfiguration callback and a timed monitor, both working from one shared state object, darken
 * displays that appear or that light up again. A failure noticed inside the callback ends the mode
 * through a job queued for later, not on the spot.
 */
#include "libzandorix/privacy_mode/macos_privacy_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "macsys/displays.hpp"
#include "macsys/event_tap.hpp"
#include "macsys/main_queue.hpp"
#include "macsys/system_log.hpp"
#include "tarsk/input_controller.hpp"

namespace libzandorix::privacy_mode {

namespace {

// The UUID text is converted into a buffer of this many bytes, NUL included.
constexpr std::size_t kUuidBuffer = 128;

// The one shared state, read and written with privacy_mode_mutex held. An entry goes into
// saved_gamma before its display is blacked out and stays until teardown clears the map, so what
// is found here dates from before the blackout.
struct MacPrivacyModeGlobals {
  // Display UUID -> red, green and blue runs of n samples each (length 3n).
  std::map<std::string, std::vector<float>> saved_gamma;
  // Moved out together with run_loop_source on removal. While it is set, InstallInputEventTap
  // returns early, so a second tap is not created beside it.
  macsys::EventTapRef event_tap;
  macsys::RunLoopSourceRef run_loop_source;
  // Set once turn_on has blacked out the displays or found none online, and cleared as the first
  // step of teardown. While it is false the display callback and the monitor leave the displays
  // alone.
  bool active = false;
  // While this is set, further shutdown requests are dropped, so a burst of failures queues a
  // single job.
  bool shutdown_requested = false;
  // Start of the monitoring window. Ticks work out their deadline from it anew, so moving it
  // forward lengthens a run already under way.
  std::uint64_t monitor_start_ms = 0;
  // True while a chain of ticks is alive, so that a restart moves the window and does not start a
  // second chain.
  bool monitor_running = false;
  // Ticks of an earlier monitor run end quietly.
  std::uint64_t monitor_generation = 0;
};

// Lock order: CURRENT_PRIVACY_MODE, PRIVACY_MODE_CREATORS, transition_mutex,
// privacy_mode_mutex. The main-queue handlers take privacy_mode_mutex alone, and
// no one holds it while waiting for the main queue: the turn-on and turn-off hold
// transition_mutex across that wait instead, so the main queue can always run.
std::mutex& transition_mutex() {
  // Allocated once and never freed, so the mutex stays usable for callbacks that run while static
  // objects are destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}
std::mutex& privacy_mode_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
MacPrivacyModeGlobals& G() {
  static auto* g = new MacPrivacyModeGlobals();
  return *g;
}
// The tap as its callback sees it, without the lock. Set and cleared under the
// lock; the tap itself is destroyed on the main thread, where the callback runs.
std::atomic<macsys::EventTap*> tap_for_callback{nullptr};

template <typename... Args>
void nslog(fmt::format_string<Args...> format, Args&&... args) {
  macsys::system_log().write(fmt::format(format, std::forward<Args>(args)...));
}

// Reads the clock of the queue that also schedules the ticks, so the monitor's window and its
// ticks are measured in the same place.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(macsys::main_queue().now()).count());
}

// Gives an empty string when there is no UUID or when its text would not fit with the NUL: 127
// characters pass, 128 do not. An empty UUID is never used as a key in saved_gamma.
std::string CopyDisplayUuidString(macsys::DisplayId display) {
  auto uuid = macsys::display_services().display_uuid(display);
  if (!uuid || uuid->size() >= kUuidBuffer) return {};
  return *uuid;
}

// The three runs of a display's tables, or nothing when they cannot be read or
// hold no samples (the log lines name no reason).
std::optional<std::vector<float>> read_tables(macsys::DisplayId display, std::uint32_t capacity) {
  auto tables = macsys::display_services().get_transfer_by_table(display, capacity);
  if (!tables) return std::nullopt;
  // The channels are cut to the shortest one, since the restore splits the vector into three equal
  // parts. With red at 256 samples and green and blue at 255, n is 255 and 765 floats are saved.
  const std::size_t n = std::min({tables->red.size(), tables->green.size(), tables->blue.size()});
  if (n == 0) return std::nullopt;
  std::vector<float> saved;
  saved.reserve(3 * n);
  saved.insert(saved.end(), tables->red.begin(), tables->red.begin() + n);
  saved.insert(saved.end(), tables->green.begin(), tables->green.begin() + n);
  saved.insert(saved.end(), tables->blue.begin(), tables->blue.begin() + n);
  return saved;
}

// One zero vector serves as all three channels. Returns the display service's error code, 0 for
// success; callers rule out a capacity of 0 beforehand.
std::int32_t load_black(macsys::DisplayId display, std::uint32_t capacity) {
  const std::vector<float> zeros(capacity, 0.0f);
  return macsys::display_services().set_transfer_by_table(display, capacity, zeros, zeros, zeros);
}

// Saves nothing: the old tables can be put back later only if the caller stored them in
// saved_gamma first.
bool ApplyBlackoutToDisplay(macsys::DisplayId display) {
  const std::uint32_t capacity = macsys::display_services().gamma_table_capacity(display);
  if (capacity == 0) {
    nslog("ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, blackout not supported",
          display);
    return false;
  }
  if (const std::int32_t error = load_black(display, capacity); error != 0) {
    nslog("ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})", display, error);
    return false;
  }
  return true;
}

// Every online display that carries a saved UUID gets its tables back: displays
// that share a UUID share one saved entry, and each of them was blacked out.
bool RestoreSavedGamma() {
  auto& displays = macsys::display_services();
  bool ok = true;
  for (const auto& [uuid, samples] : G().saved_gamma) {
    // Looked up afresh by UUID, because the set of online displays may have changed since the
    // tables were saved.
    std::vector<macsys::DisplayId> matches;
    for (macsys::DisplayId id : displays.online_displays()) {
      if (CopyDisplayUuidString(id) == uuid) matches.push_back(id);
    }
    // A display that has gone away is no failure: ok stays true and the entry is left for teardown
    // to clear.
    if (matches.empty()) {
      nslog("Display with UUID {} no longer online, skipping gamma restore", uuid);
      continue;
    }
    // The inverse of read_tables: 765 floats give n = 255, with red starting at 0, green at 255
    // and blue at 510.
    const std::size_t n = samples.size() / 3;
    if (n == 0) continue;
    const std::span<const float> all(samples);
    for (macsys::DisplayId id : matches) {
      const std::int32_t error = displays.set_transfer_by_table(
          id, static_cast<std::uint32_t>(n), all.subspan(0, n), all.subspan(n, n),
          all.subspan(2 * n, n));
      if (error != 0) {
        // One display's error does not stop the loop; the others still get their tables, and only
        // the result turns false.
        nslog("Failed to restore gamma for display (ID: {}, UUID: {}, error: {})", id, uuid, error);
        ok = false;
      }
    }
  }
  return ok;
}

// Returning the event lets it go on, returning null drops it. The order of the tests matters: the
// two disable notices are dealt with before the event's fields are read, and the injected-event
// tag is tested before the source state, so a tagged event passes even if it reports the hardware
// state.
macsys::Event* InputEventTapCallback(macsys::EventType type, macsys::Event* event, void*) {
  if (type == macsys::EventType::TapDisabledByUserInput ||
      type == macsys::EventType::TapDisabledByTimeout) {
    macsys::system_log().write(type == macsys::EventType::TapDisabledByUserInput
                                   ? "EventTap was disabled by user input, re-enabling"
                                   : "EventTap was disabled by timeout, re-enabling");
    if (macsys::EventTap* tap = tap_for_callback.load()) macsys::event_taps().enable(*tap, true);
    return event;
  }
  if (event == nullptr) return event;
  if (macsys::get_integer_value_field(*event, macsys::kEventSourceUserData) ==
      tarsk::InjectedEventUserData) {
    return event;
  }
  if (macsys::get_integer_value_field(*event, macsys::kEventSourceStateID) ==
      static_cast<std::int64_t>(macsys::EventSourceStateId::HIDSystemState)) {
    return nullptr;  // local hardware
  }
  return event;
}

// Main thread; takes the lock itself.
bool InstallInputEventTap() {
  std::lock_guard lock(privacy_mode_mutex());
  auto& g = G();
  if (g.event_tap) return true;
  auto& taps = macsys::event_taps();
  // The Default option makes this an active filter, whose null return discards an event; a
  // listen-only tap could merely watch. HeadInsert puts it ahead of the taps already present at
  // that location.
  macsys::EventTapRef tap = taps.create_tap(
      macsys::EventTapLocation::HIDEventTap, macsys::EventTapPlacement::HeadInsert,
      macsys::EventTapOptions::Default, kPrivacyEventMask, InputEventTapCallback, nullptr);
  if (!tap) {
    macsys::system_log().write(
        "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  macsys::RunLoopSourceRef source = taps.create_run_loop_source(tap, 0);
  taps.add_to_main_run_loop(source);
  taps.enable(*tap, true);
  g.event_tap = std::move(tap);
  g.run_loop_source = std::move(source);
  // Read from g.event_tap because the move has emptied the local handle. This runs on the
  // callback's own thread, so no disable notice can arrive between enabling the tap and publishing
  // it.
  tap_for_callback.store(g.event_tap.get());
  return true;
}

// Takes the tap out of the globals and removes it on the main thread. Off the main
// thread the lock is let go while the main queue works, and taken again.
void RemoveInputEventTap(std::unique_lock<std::mutex>& lock) {
  auto& g = G();
  if (!g.event_tap && !g.run_loop_source) return;
  // Cleared before the removal is queued, so a disable notice that arrives in between finds null
  // and does not switch the tap on again.
  tap_for_callback.store(nullptr);
  // The lambda owns both handles, so they live until it has run. It stops the events first, then
  // detaches the source, and lets go of the source before the tap it was made from.
  auto removal = [tap = std::move(g.event_tap), source = std::move(g.run_loop_source)]() mutable {
    auto& taps = macsys::event_taps();
    if (tap) taps.enable(*tap, false);
    if (source) taps.remove_from_main_run_loop(source);
    source.reset();
    tap.reset();
  };
  // Reset explicitly so that later null checks hold whatever state a move leaves behind.
  g.event_tap.reset();
  g.run_loop_source.reset();
  auto& queue = macsys::main_queue();
  // Already on the main thread there is nothing to wait for, so the removal runs inline and the
  // lock stays held.
  if (queue.is_current()) {
    removal();
    return;
  }
  // Main-queue handlers take this mutex; if one were blocked on it, the queue could not reach the
  // wait below before the timeout.
  lock.unlock();
  // Queued rather than handed over: should the wait below time out, the removal
  // still runs when the main queue resumes, so the tap never outlives the mode.
  queue.async(std::move(removal));
  // The empty job is queued behind the removal, so once it has run the removal has run too.
  if (auto reached = queue.sync([] {}, kMainThreadWait); !reached) {
    macsys::system_log().write("MacSetPrivacyMode: Main queue busy; event tap removal deferred");
  }
  // The caller gets its lock back, but values it read from the globals before this call may have
  // changed meanwhile.
  lock.lock();
}

// Declared early because teardown has to unregister the same function pointer that turn_on
// registered.
void DisplayReconfigurationCallback(macsys::DisplayId display, std::uint32_t flags, void*);

// Whether teardown also calls restore_color_sync_settings: after each teardown, or only if writing
// the saved tables back failed. The last choice adds a log line to the second.
enum class ColorSync { Always, IfRestoreFailed, IfRestoreFailedWithNote };

// The shared teardown. Marks the mode off first: while the lock is let go for the
// tap removal, the main-queue handlers and display callbacks find nothing to do.
bool teardown(std::unique_lock<std::mutex>& lock, ColorSync color_sync) {
  auto& g = G();
  auto& displays = macsys::display_services();
  g.active = false;
  (void)displays.remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
  RemoveInputEventTap(lock);
  const bool ok = RestoreSavedGamma();
  if (color_sync == ColorSync::IfRestoreFailedWithNote && !ok) {
    macsys::system_log().write(
        "Some displays failed to restore gamma during cleanup, using "
        "CGDisplayRestoreColorSyncSettings as fallback");
  }
  if (color_sync == ColorSync::Always || !ok) displays.restore_color_sync_settings();
  // Emptied even after a failed restore. turn_on does not read a display whose UUID is still in
  // the map, so leftover entries would stand in for its current tables.
  g.saved_gamma.clear();
  return ok;
}

// Clearing monitor_running lets the next run start its own chain, and the new generation silences
// a tick still scheduled from this one. With a tick of generation 4 pending, this makes it 5 and
// the next start 6, so the old tick returns at once even if the mode is on again.
void reset_off_state() {
  auto& g = G();
  g.active = false;
  g.shutdown_requested = false;
  g.monitor_running = false;
  g.monitor_start_ms = 0;
  ++g.monitor_generation;
}

void ExecuteDeferredShutdown() {
  std::unique_lock lock(privacy_mode_mutex());
  auto& g = G();
  // Tested again because a turn-off may have finished between the request and this job and cleared
  // both flags.
  if (g.shutdown_requested && g.active) {
    macsys::system_log().write("Executing deferred privacy mode shutdown");
    (void)teardown(lock, ColorSync::Always);
    reset_off_state();
  }
  g.shutdown_requested = false;
}

// Needs privacy_mode_mutex held by the caller. The callback holds it through a lock_guard, which
// teardown cannot release, so the work goes to a separate main-queue job that takes its own lock.
void RequestPrivacyModeShutdown(std::string_view reason) {
  auto& g = G();
  if (g.shutdown_requested) return;
  g.shutdown_requested = true;
  nslog("Privacy mode shutdown requested: {}", reason);
  macsys::main_queue().async(ExecuteDeferredShutdown);
}

void schedule_tick(std::uint64_t generation);

// Looks at the tables first and at the deadline afterwards, so a tick that arrives late still
// makes one last check before the chain ends.
void BlackoutMonitorTick(std::uint64_t generation) {
  std::lock_guard lock(privacy_mode_mutex());
  auto& g = G();
  if (generation != g.monitor_generation) return;  // a run that was ended
  if (!g.active) {
    g.monitor_running = false;
    return;
  }
  const std::uint64_t now = now_ms();
  // With a window of 5,000 ms, a start at 10,000 would end at 15,000; a restart at 12,000 moves
  // the end to 17,000 without a new chain.
  const std::uint64_t deadline =
      g.monitor_start_ms + static_cast<std::uint64_t>(kBlackoutMonitorWindow.count());
  auto& displays = macsys::display_services();
  for (macsys::DisplayId id : displays.online_displays()) {
    const std::uint32_t capacity = displays.gamma_table_capacity(id);
    // A display whose capacity is 0 or whose tables cannot be read is passed over, without asking
    // for a shutdown.
    if (capacity == 0) continue;
    auto tables = displays.get_transfer_by_table(id, capacity);
    if (!tables) continue;
    auto lit = [](const std::vector<float>& v) {
      return std::any_of(v.begin(), v.end(), [](float f) { return f > kGammaThreshold; });
    };
    if (lit(tables->red) || lit(tables->green) || lit(tables->blue)) {
      macsys::system_log().write("Gamma was restored by system, reapplying blackout");
      // One lit display makes all of them go black again, so the scan can stop here. Failures are
      // only logged; while the window lasts, the next tick looks again.
      for (macsys::DisplayId each : displays.online_displays()) (void)ApplyBlackoutToDisplay(each);
      break;
    }
  }
  if (now < deadline) {
    schedule_tick(generation);
  } else {
    macsys::system_log().write("Blackout monitoring period ended");
    g.monitor_running = false;
  }
}

void schedule_tick(std::uint64_t generation) {
  macsys::main_queue().after(kBlackoutMonitorPeriod,
                             [generation] { BlackoutMonitorTick(generation); });
}

// Needs privacy_mode_mutex held. The window start moves on each call, while a new chain begins
// only if none is running, under a generation number that no earlier tick carries.
void StartBlackoutMonitor(std::string_view reason) {
  auto& g = G();
  g.monitor_start_ms = now_ms();
  nslog("Starting blackout monitor: {}", reason);
  if (!g.monitor_running) {
    g.monitor_running = true;
    schedule_tick(++g.monitor_generation);
  }
}

// The caller has made sure that uuid has an entry in saved_gamma. The monitor follows even a
// successful blackout, to catch tables that are rewritten shortly after the display was added.
void blackout_added(macsys::DisplayId display, const std::string& uuid) {
  if (ApplyBlackoutToDisplay(display)) {
    StartBlackoutMonitor("after new display added");
  } else {
    nslog("DisplayReconfigurationCallback: Failed to blackout display {} (UUID: {}), exiting "
          "privacy mode",
          display, uuid);
    RequestPrivacyModeShutdown("Failed to blackout newly added display");
  }
}

void DisplayReconfigurationCallback(macsys::DisplayId display, std::uint32_t flags, void*) {
  // The system announces a change with this flag and calls again when it is done; only the later
  // call describes the new state.
  if ((flags & macsys::display_flags::kBeginConfiguration) != 0) return;
  std::lock_guard lock(privacy_mode_mutex());
  auto& g = G();
  if (!g.active) return;
  // Add is tested before remove and mode change, so a call that carries both the add and the
  // set-mode flag is handled as a new display.
  if ((flags & macsys::display_flags::kAdd) != 0) {
    nslog("Display {} added during privacy mode, applying blackout", display);
    const std::string uuid = CopyDisplayUuidString(display);
    if (uuid.empty()) {
      nslog("Failed to get UUID for newly added display {}, exiting privacy mode", display);
      RequestPrivacyModeShutdown("Failed to get UUID for newly added display");
    } else if (g.saved_gamma.contains(uuid)) {
      // The saved tables are kept and not read again: a display that shares this UUID may already
      // be black, and its zeros would replace the tables to restore.
      blackout_added(display, uuid);
    } else {
      const std::uint32_t capacity = macsys::display_services().gamma_table_capacity(display);
      if (capacity == 0) {
        nslog("DisplayReconfigurationCallback: Display {} (UUID: {}) has zero gamma table "
              "capacity, exiting privacy mode",
              display, uuid);
        RequestPrivacyModeShutdown("Newly added display has zero gamma table capacity");
      } else {
        if (auto saved = read_tables(display, capacity)) {
          // Stored before the blackout; in the other order the zeros would be saved as the
          // display's own tables.
          g.saved_gamma.insert_or_assign(uuid, std::move(*saved));
          blackout_added(display, uuid);
        } else {
          nslog("DisplayReconfigurationCallback: Failed to get gamma table for display {} (UUID: "
                "{}), exiting privacy mode",
                display, uuid);
          RequestPrivacyModeShutdown("Failed to get gamma table for newly added display");
        }
      }
    }
  } else if ((flags & macsys::display_flags::kRemove) != 0) {
    nslog("Display {} removed during privacy mode", display);
    // No tables are written here or after a mode change. The monitor's ticks do that if they find
    // a display lit.
    StartBlackoutMonitor("after display removal");
  } else if ((flags & macsys::display_flags::kSetMode) != 0) {
    nslog("Display {} mode changed during privacy mode, reapplying blackout", display);
    StartBlackoutMonitor("after display mode change");
  }
}

// Runs with transition_mutex held and the mode off, as MacSetPrivacyMode arranges. If a display
// cannot be blacked out, teardown undoes the tap, the callback and the displays already darkened.
bool turn_on() {
  // 1. The tap, on the main thread, without the lock held across the wait.
  bool installed = false;
  auto& queue = macsys::main_queue();
  if (queue.is_current()) {
    installed = InstallInputEventTap();
  } else if (auto ran = queue.sync([&installed] { installed = InstallInputEventTap(); },
                                   kMainThreadWait);
             !ran) {
    macsys::system_log().write("MacSetPrivacyMode: Main queue busy; event tap not installed");
  }
  if (!installed) return false;

  std::unique_lock lock(privacy_mode_mutex());
  auto& g = G();
  auto& displays = macsys::display_services();
  (void)displays.register_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
  // Listed after the callback was registered. A display arriving later is reported to the
  // callback, which needs the lock held here and so acts on the outcome of this turn-on.
  const std::vector<macsys::DisplayId> online = displays.online_displays();
  if (online.empty()) {
    // With no display online only the tap does any work; displays that appear later are taken in
    // by the reconfiguration callback.
    g.active = true;
    return true;
  }

  // A display that cannot be blacked out counts as a failed attempt: the mode is
  // never reported on while a display stays lit.
  std::uint32_t attempted = 0;
  std::uint32_t succeeded = 0;
  for (macsys::DisplayId id : online) {
    const std::string uuid = CopyDisplayUuidString(id);
    // Ends the whole attempt, since without a UUID there is no key to save the tables under.
    // Displays darkened in earlier passes are restored by the teardown.
    if (uuid.empty()) {
      nslog("MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode requires all "
            "displays",
            id);
      (void)teardown(lock, ColorSync::IfRestoreFailed);
      return false;
    }
    ++attempted;
    // When two displays share a UUID, the second finds the entry of the first and is not read, but
    // it is still blacked out and counted.
    if (!g.saved_gamma.contains(uuid)) {
      const std::uint32_t capacity = displays.gamma_table_capacity(id);
      if (capacity == 0) {
        nslog("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity, not "
              "supported",
              id, uuid);
      } else {
        if (auto saved = read_tables(id, capacity)) {
          g.saved_gamma.insert_or_assign(uuid, std::move(*saved));
        } else {
          nslog("MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: {})", id,
                uuid);
        }
      }
    }
    // No entry means the tables could not be saved, and a display that could not be restored is
    // not darkened. It remains counted in attempted alone.
    if (!g.saved_gamma.contains(uuid)) continue;
    const std::uint32_t capacity = displays.gamma_table_capacity(id);
    if (capacity == 0) {
      nslog("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity for blackout",
            id, uuid);
      continue;
    }
    if (const std::int32_t error = load_black(id, capacity); error != 0) {
      nslog("MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, error: {})", id, uuid,
            error);
      continue;
    }
    ++succeeded;
  }
  // Both counters run over the same displays, so this holds only if none failed: with three online
  // and one unreadable, 2 >= 3 is false and the mode is undone.
  if (succeeded >= attempted) {
    g.active = true;
    return true;
  }
  nslog("MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)", succeeded,
        attempted);
  (void)teardown(lock, ColorSync::IfRestoreFailedWithNote);
  return false;
}

bool turn_off() {
  std::unique_lock lock(privacy_mode_mutex());
  // Being off already counts as success, so a repeated turn-off returns true without touching the
  // displays.
  if (!G().active) return true;
  // The result tells only whether the saved tables went back; the mode is off either way.
  const bool ok = teardown(lock, ColorSync::Always);
  reset_off_state();
  return ok;
}

}  // namespace

bool MacSetPrivacyMode(bool on) {
  // Covers the whole transition, including the waits during which privacy_mode_mutex is free.
  // Without it a turn-off could start in the middle of a turn-on.
  std::lock_guard transition(transition_mutex());
  {
    // Held for this check alone, because turn_on and turn_off take the same mutex again and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(privacy_mode_mutex());
    if (on && G().active) return true;
  }
  return on ? turn_on() : turn_off();
}

// Can turn false without a call to MacSetPrivacyMode, since a deferred shutdown also ends the
// mode.
bool mac_privacy_mode_active() {
  std::lock_guard lock(privacy_mode_mutex());
  return G().active;
}

namespace test_hooks {
MacPrivacyModeView mac_privacy_mode_view() {
  std::lock_guard lock(privacy_mode_mutex());
  const auto& g = G();
  return {g.active,           g.shutdown_requested, g.monitor_running, g.monitor_start_ms,
          g.saved_gamma.size(), g.event_tap != nullptr};
}
}  // namespace test_hooks

}  // namespace libzandorix::privacy_mode
