/*
 * Follows pressed keys from the moment they are recorded to the key-up that releases them, after a
 * timeout or at process exit. record_key_state fills a table shared by the whole process; the
 * timeout check removes old keys from it and queues their releases, which post events once the
 * main queue runs. Most tests step time and the queue by hand through queue_, so they advance the
 * clock, call the check, run the queue and then read posted() and the log. Two tests install a
 * main queue with its own thread to cover the waiting and the locking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "input_fixture.hpp"
#include "tarsk/input_controller.hpp"

namespace {

namespace is = libzandorix::server::input_service;
using std::chrono::milliseconds;

class HeldKeysTest : public InputTest {
 protected:
  // Takes the table's mutex, because some tests record and release keys on other threads.
  static std::size_t held_count() {
    auto& held = is::HELD_KEYS();
    std::lock_guard lock(held.mutex);
    return held.keys.size();
  }
  static bool is_held(const is::HeldKey& key) {
    auto& held = is::HELD_KEYS();
    std::lock_guard lock(held.mutex);
    return held.keys.contains(key);
  }
  // The codes of the key-ups posted so far.
  std::vector<std::uint16_t> released_codes() const {
    std::vector<std::uint16_t> codes;
    // Also checks that each posted event is a key-up. The codes come in posting order, so tests
    // with several keys sort them before comparing.
    for (const auto& p : posted()) {
      EXPECT_EQ(p.event.type, macsys::EventType::KeyUp);
      codes.push_back(p.event.keycode);
    }
    return codes;
  }
};

TEST_F(HeldKeysTest, Timeout_ReleasesAtSixMinutesNotBefore) {
  is::record_key_state(std::uint64_t{45}, true);  // Alt
  // One millisecond short of six minutes: 359999 + 1 = 360000 ms, and the limit itself already
  // counts as expired.
  queue_.advance(milliseconds(359999));
  is::fix_key_down_timeout(false);
  EXPECT_TRUE(is_held(std::uint64_t{45}));
  EXPECT_EQ(queue_.queued(), 0u);

  queue_.advance(milliseconds(1));
  is::fix_key_down_timeout(false);
  EXPECT_FALSE(is_held(std::uint64_t{45})) << "removed before its release runs";
  EXPECT_EQ(queue_.queued(), 1u);
  EXPECT_TRUE(posted().empty()) << "the release waits for the main queue";
  EXPECT_EQ(queue_.run_pending(), 1u);
  EXPECT_EQ(released_codes(), (std::vector<std::uint16_t>{58}));
  EXPECT_EQ(log_.count("Fixed Alt timeout"), 1u);
}

TEST_F(HeldKeysTest, Timeout_KeepsYoungerKeysAndRenewedPresses) {
  is::record_key_state(std::uint64_t{27}, true);       // Return
  queue_.advance(milliseconds(200000));
  is::record_key_state(std::uint64_t{30}, true);       // Space
  is::record_key_state(std::uint64_t{27}, true);       // pressed again: its time restarts
  queue_.advance(milliseconds(200000));
  // At 400000 ms the first press of Return is past the limit, but its second press and that of
  // Space are 200000 ms old, so both keys stay.
  is::fix_key_down_timeout(false);
  EXPECT_EQ(held_count(), 2u);
  queue_.advance(milliseconds(160000));
  // Now at 560000 ms, both keys are exactly 360000 ms old and go together.
  is::fix_key_down_timeout(false);
  queue_.run_pending();
  EXPECT_EQ(held_count(), 0u);
  auto codes = released_codes();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{36, 49}));

  is::record_key_state(std::uint64_t{27}, true);
  is::record_key_state(std::uint64_t{27}, false);
  EXPECT_EQ(held_count(), 0u) << "a key reported up is forgotten";
}

TEST_F(HeldKeysTest, AtExit_ReleasesEveryKeyOnceWithTheMarker) {
  is::record_key_state(std::uint64_t{1}, true);                       // Alt
  is::record_key_state(std::uint64_t{29}, true);                      // Shift
  // Character keys are stored as 9999 plus the code point, so 'a' (97) is recorded as 10096.
  is::record_key_state(std::uint64_t{9999 + 'a'}, true);              // Layout('a')
  // The keys are only 1 ms old, which shows that the release at exit ignores their age.
  queue_.advance(milliseconds(1));
  // The test thread is the main thread: the releases run before the call returns.
  is::fix_key_down_timeout_at_exit();
  EXPECT_EQ(held_count(), 0u);
  auto codes = released_codes();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, 56, 58}));
  for (const auto& p : posted()) {
    EXPECT_EQ(macsys::get_integer_value_field(p.event, macsys::kEventSourceUserData), 100);
    EXPECT_EQ(p.location, macsys::EventTapLocation::HIDEventTap);
  }
  EXPECT_EQ(log_.count("fix_key_down_timeout_at_exit"), 1u);

  // Once per process: a later key and a later call change nothing.
  log_.clear();
  // This key is recorded after the one run allowed, so it stays in the table and the posts remain
  // at three.
  is::record_key_state(std::uint64_t{29}, true);
  is::fix_key_down_timeout_at_exit();
  queue_.run_pending();
  EXPECT_EQ(held_count(), 1u);
  EXPECT_EQ(posted().size(), 3u);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(HeldKeysTest, AtExit_WithNothingHeld_OnlyLogs) {
  is::fix_key_down_timeout_at_exit();
  // With no key held, nothing is even queued.
  EXPECT_EQ(queue_.queued(), 0u);
  EXPECT_TRUE(posted().empty());
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "fix_key_down_timeout_at_exit");
  EXPECT_EQ(records[0].target, "libzandorix::server::input_service");
  EXPECT_EQ(records[0].level, qem_common::log::Level::Info);
}

// The release at exit from another thread (as the IPC handler calls it) returns
// only after the main queue has posted every key-up: the process ends right after.
TEST_F(HeldKeysTest, AtExit_FromAnotherThread_WaitsUntilThePostsAreMade) {
  // Replaces the hand-driven queue with one served by its own thread. The test thread is then no
  // longer the main thread, so the call at exit has to wait for the releases.
  auto main = macsys::create_thread_main_queue();
  macsys::ScopedMainQueue guard(*main);
  // Something slow already queued: the releases run behind it.
  main->async([] { std::this_thread::sleep_for(milliseconds(100)); });
  for (std::uint64_t code = 1; code <= 20; ++code) is::record_key_state(code, true);
  is::fix_key_down_timeout_at_exit();
  EXPECT_EQ(posted().size(), 20u);
  EXPECT_EQ(log_.count("Fixed "), 20u);
  EXPECT_EQ(held_count(), 0u);
}

TEST_F(HeldKeysTest, AtExit_MainQueueNotServed_GivesUpAfterTheBound) {
  // The manual queue is served by no one when called from a thread of its own.
  is::record_key_state(std::uint64_t{4}, true);
  const auto start = std::chrono::steady_clock::now();
  // A thread of its own makes the caller wait for a main queue that nobody runs. The wait has to
  // end by itself, or join() would never return.
  std::thread([] { is::fix_key_down_timeout_at_exit(); }).join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, is::kAtExitReleaseWait);
  EXPECT_EQ(log_.count("Held keys not released within 2000 ms"), 1u);
  EXPECT_EQ(log_.count("fix_key_down_timeout_at_exit"), 1u);
  queue_.run_pending();  // the release itself stayed queued
  EXPECT_EQ(released_codes(), (std::vector<std::uint16_t>{59}));
}

TEST_F(HeldKeysTest, Release_NumericCodesToKeys) {
  struct Case {
    std::uint64_t code;
    std::optional<std::uint16_t> keycode;  // none: nothing posted
    const char* line;                      // nullptr: nothing logged
  };
  // The rows cover three ranges. Low codes go through the control key table, so 45 and 1 both
  // release Alt as 58. From 9999 up, the rest is a code point: '1' gives 18. The surrogate 0xD800
  // and 0x110000, one past the last code point, become '\0' and are posted as 0xFFFF. Codes in
  // neither range, such as 76 or 9998, post and log nothing.
  const Case cases[] = {
      {45, 58, "Fixed Alt timeout"},
      {1, 58, "Fixed Alt timeout"},
      {75, 61, "Fixed RightAlt timeout"},
      {59, 114, "Fixed Help timeout"},
      {58, 0xFFFF, "Fixed Insert timeout"},  // no macOS code: still released
      {9999 + 0x61, 0, "Fixed Layout('a') timeout"},
      {9999 + 0xD800, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {9999 + 0x110000, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {9999 + '1', 18, "Fixed Layout('1') timeout"},
      {76, std::nullopt, nullptr},
      {0, std::nullopt, nullptr},
      {9998, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    events_.clear_posted();
    log_.clear();
    // Called directly, this posts at once, with no entry in the table and no run of the queue.
    is::release_held_key(c.code);
    const auto out = posted();
    if (c.keycode) {
      ASSERT_EQ(out.size(), 1u) << c.code;
      EXPECT_EQ(out[0].event.type, macsys::EventType::KeyUp);
      EXPECT_EQ(out[0].event.keycode, *c.keycode) << c.code;
      EXPECT_EQ(out[0].event.source_user_data, 100);
    } else {
      EXPECT_TRUE(out.empty()) << c.code;
    }
    if (c.line) {
      EXPECT_EQ(log_.count(c.line), 1u) << c.code;
    } else {
      EXPECT_TRUE(log_.records().empty()) << c.code;
    }
  }
}

TEST_F(HeldKeysTest, Release_UsesTheControllersFlagsAndSource) {
  // The controller is shared by the whole process. Its event source is saved first and put back at
  // the end; otherwise later tests that release keys through it would post nothing.
  auto& shared = tarsk::INPUT_CONTROLLER();
  macsys::EventSourceRef saved;
  {
    // The lock ends with this block, before release_held_key uses the same controller.
    std::lock_guard lock(shared.mutex);
    saved = shared.controller.event_source;
    shared.controller.event_flags = macsys::event_flags::kCommand;
  }
  is::release_held_key(std::uint64_t{8});  // Escape
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0].event.flags, macsys::event_flags::kCommand);

  // Without an event source nothing is posted, but the line is written.
  {
    std::lock_guard lock(shared.mutex);
    shared.controller.event_source = nullptr;
  }
  events_.clear_posted();
  log_.clear();
  is::release_held_key(std::uint64_t{8});
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(log_.count("Fixed Escape timeout"), 1u);
  {
    std::lock_guard lock(shared.mutex);
    shared.controller.event_source = saved;
    shared.controller.event_flags = 0;
  }
}

TEST_F(HeldKeysTest, ControlKeyMap_HoldsTheFixedTable) {
  const auto& map = is::CONTROL_KEY_MAP();
  // The size is checked along with the samples, so an entry added or lost elsewhere in the table
  // is noticed too.
  EXPECT_EQ(map.size(), 75u);
  const std::pair<std::int32_t, tarsk::KeyKind> cases[] = {
      {1, tarsk::KeyKind::Alt},         {29, tarsk::KeyKind::Shift},
      {31, tarsk::KeyKind::Tab},        {32, tarsk::KeyKind::UpArrow},
      {33, tarsk::KeyKind::Numpad0},    {43, tarsk::KeyKind::Cancel},
      {44, tarsk::KeyKind::Clear},      {45, tarsk::KeyKind::Alt},
      {46, tarsk::KeyKind::Pause},      {62, tarsk::KeyKind::Scroll},
      {64, tarsk::KeyKind::RWin},       {72, tarsk::KeyKind::NumpadEnter},
      {75, tarsk::KeyKind::RightAlt},
  };
  for (const auto& [code, kind] : cases) {
    ASSERT_TRUE(map.contains(code)) << code;
    EXPECT_EQ(map.at(code).kind, kind) << code;
  }
  // Command and Mute must not be reachable from any numeric code; the samples above could not show
  // that.
  for (const auto& [code, key] : map) {
    EXPECT_NE(key.kind, tarsk::KeyKind::Command) << code;
    EXPECT_NE(key.kind, tarsk::KeyKind::Mute) << code;
  }
}

TEST_F(HeldKeysTest, RawKeys_PostOnlyWithATapLocation) {
  // A raw key carries a platform kind and that platform's own key code, so 36 is posted as it is,
  // without the control key table.
  is::record_key_state(is::RawHeldKey{quorl::RAW_KEY_KIND_MAC, 36}, true);
  is::fix_key_down_timeout_at_exit();
  EXPECT_TRUE(posted().empty()) << "no tap location yet";
  EXPECT_EQ(log_.count("Fixed"), 0u) << "raw releases write no line";

  auto source = events_.create_source(macsys::EventSourceStateId::HIDSystemState);
  is::set_raw_event_settings(macsys::EventTapLocation::SessionEventTap, *source);
  // New keyboard events start with these flags. The release removes the Fn flag and keeps Shift,
  // so the posted event carries Shift alone.
  events_.set_keyboard_flags(macsys::event_flags::kSecondaryFn | macsys::event_flags::kShift);
  is::release_held_key(is::RawHeldKey{quorl::RAW_KEY_KIND_MAC, 123});  // left arrow
  is::release_held_key(is::RawHeldKey{3, 36});  // another platform's kind: discarded
  const auto out = posted();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].location, macsys::EventTapLocation::SessionEventTap);
  EXPECT_EQ(out[0].event.type, macsys::EventType::KeyUp);
  EXPECT_EQ(out[0].event.keycode, 123);
  EXPECT_EQ(out[0].event.flags, macsys::event_flags::kShift) << "release flags masked";
  // 1 is the value of HIDSystemState, the state the source above was created with.
  EXPECT_EQ(out[0].event.source_state_id, 1) << "made from the configured source";
}

TEST_F(HeldKeysTest, SimulateRawEvent_PostsConvertedEventsAndDropsFailures) {
  is::set_raw_event_settings(macsys::EventTapLocation::AnnotatedSessionEventTap, nullptr);
  is::simulate_raw_event(quorl::RawPointerMove{10, 20});
  // Of the three events only the pointer move is posted. This wheel delta of 2^40 does not fit in
  // 32 bits, and the middle button press gives no event either; both are dropped without a log
  // line.
  is::simulate_raw_event(quorl::RawWheel{0, std::int64_t{1} << 40});
  is::simulate_raw_event(quorl::RawButtonDown{quorl::RawButton::Middle});
  const auto out = posted();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].location, macsys::EventTapLocation::AnnotatedSessionEventTap);
  EXPECT_EQ(out[0].event.type, macsys::EventType::MouseMoved);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(HeldKeysTest, ConcurrentRecording_WhileReleasing_LosesNothing) {
  auto main = macsys::create_thread_main_queue();
  macsys::ScopedMainQueue guard(*main);
  constexpr std::uint64_t kPerThread = 200;
  std::vector<std::jthread> writers;
  for (std::uint64_t t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        // Each thread has its own block of 200 codes: thread 0 uses offsets 0 to 199, thread 1
        // uses 200 to 399. No two presses share an entry, so the table must end with 800.
        is::record_key_state(9999 + 0x4E00 + t * kPerThread + i, true);
        // Mixes timeout checks into the recording. None of the keys is six minutes old, so a check
        // that removes one has lost a press.
        if (i % 16 == 0) is::fix_key_down_timeout(false);
      }
    });
  }
  // Destroying a jthread joins it, so all presses are in the table before it is counted.
  writers.clear();
  EXPECT_EQ(held_count(), 4 * kPerThread);
  is::fix_key_down_timeout_at_exit();
  EXPECT_EQ(held_count(), 0u);
  EXPECT_EQ(posted().size(), 4 * kPerThread);
}

}  // namespace
