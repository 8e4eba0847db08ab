/*
 * Checks a counter that lets a caller log at most once per time window and tells it how many ticks
 * the report stands for. The tests set a fake clock by hand, call tick and look at the returned
 * pair, so window edges are exact and nothing sleeps. One test ticks from many threads at once,
 * and the last one uses the real system clock.
 */
#include "qem_common/throttled_counter.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qem_common::ThrottledCounter;

class FakeUptime final : public qem_common::UptimeClock {
 public:
  std::chrono::nanoseconds now() const override { return t.load(); }
  std::atomic<std::chrono::nanoseconds> t{1000s};
};

// Counters are meant to be constant-initialised statics at their call sites.
constinit ThrottledCounter static_counter{5s};

TEST(ThrottledCounterTest, WindowEdges) {
  struct Tick {
    std::chrono::nanoseconds at;  // since the first tick
    bool log_now;
    // Compared only when log_now is true; the zeros of quiet ticks are not checked.
    std::uint64_t occurrences;
  };
  struct Case {
    const char* what;
    std::chrono::nanoseconds window;
    std::vector<Tick> ticks;
  };
  // A report counts itself and the quiet ticks since the last one. With ticks at 0, 1, 2 and 6 s,
  // those at 1 and 2 s fall inside the 5 s window, and the one at 6 s reports 3.
  const Case cases[] = {
      {"first tick logs alone", 5s, {{0s, true, 1}}},
      {"0, 1, 2, 6 s in a 5 s window",
       5s,
       {{0s, true, 1}, {1s, false, 0}, {2s, false, 0}, {6s, true, 3}}},
      {"exactly the window counts as passed", 5s, {{0s, true, 1}, {5s, true, 1}}},
      {"a nanosecond short does not", 5s, {{0s, true, 1}, {5s - 1ns, false, 0}, {5s, true, 2}}},
      {"window measured from the last report, not the last tick",
       5s,
       {{0s, true, 1}, {4s, false, 0}, {8s, true, 2}, {12s, false, 0}, {13s, true, 2}}},
      {"an hour of silence", 600s, {{0s, true, 1}, {3600s, true, 1}}},
      {"clock reading earlier counts as no time",
       5s,
       {{10s, true, 1}, {0s, false, 0}, {14s, false, 0}, {15s, true, 3}}},
      // Only 5 minutes of uptime pass while 30 minutes of sleep do not count.
      {"sleep does not run the window", 600s, {{0s, true, 1}, {300s, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new clock and counter for each case, so no pending ticks carry over.
    FakeUptime clock;
    const auto start = clock.t.load();
    ThrottledCounter counter(c.window, &clock);
    for (const auto& tick : c.ticks) {
      // Offsets count from the start, not from the previous tick, which lets a case turn the clock
      // back.
      clock.t = start + tick.at;
      auto [log_now, n] = counter.tick();
      EXPECT_EQ(log_now, tick.log_now) << "at " << tick.at.count() << " ns";
      if (tick.log_now) {
        EXPECT_EQ(n, tick.occurrences) << "at " << tick.at.count() << " ns";
      }
    }
  }
}

TEST(ThrottledCounterTest, ConcurrentTicksLoseNothingAndReportOnce) {
  FakeUptime clock;
  ThrottledCounter counter(5s, &clock);
  constexpr int kThreads = 8, kTicks = 2000;
  std::atomic<int> reports{0};
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTicks; ++i) {
        if (auto [log_now, n] = counter.tick(); log_now) {
          ++reports;
          reported += n;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reports.load(), 1);  // the clock stood still: one window
  // The first tick reports only itself; the other 15,999 stay pending until the clock moves on,
  // and the next tick makes it 16,000.
  EXPECT_EQ(reported.load(), 1u);
  clock.t = clock.t.load() + 5s;
  auto [log_now, n] = counter.tick();
  EXPECT_TRUE(log_now);
  EXPECT_EQ(n, static_cast<std::uint64_t>(kThreads * kTicks));  // every other tick + this
}

TEST(ThrottledCounterTest, SystemClockIsMonotonicNotBoottime) {
  auto read = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  // The clock under test is read between two CLOCK_MONOTONIC readings and must lie within them.
  // CLOCK_BOOTTIME also counts suspended time, so on a machine that has slept it would read beyond
  // the second.
  auto before = read(CLOCK_MONOTONIC);
  auto now = qem_common::system_uptime_clock().now();
  auto after = read(CLOCK_MONOTONIC);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // The default clock is the system's: back-to-back ticks fall in one window.
  ThrottledCounter counter(600s);
  EXPECT_EQ(counter.tick(), std::make_pair(true, std::uint64_t{1}));
  EXPECT_FALSE(counter.tick().first);
  // The real check of static_counter is made by the compiler: constinit rejects a constructor that
  // would have to run at start-up.
  EXPECT_NE(&static_counter, nullptr);
}

}  // namespace
