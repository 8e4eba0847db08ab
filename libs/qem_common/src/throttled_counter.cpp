/*
 * Counts events and lets a report through at most once per window, handing back with it the number
 * of events since the previous report. While no report has been made a tick reports at once;
 * inside the window a tick only adds to the count and returns {false, 0}.
 */
#include "qem_common/throttled_counter.hpp"

#include <time.h>

namespace qem_common {

namespace {

// CLOCK_MONOTONIC rather than CLOCK_BOOTTIME: a window must not pass while asleep.
class MonotonicClock final : public UptimeClock {
 public:
  std::chrono::nanoseconds now() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

}  // namespace

const UptimeClock& system_uptime_clock() {
  // Never deleted, so the reference stays valid even for callers running during static
  // destruction.
  static auto* clock = new MonotonicClock;
  return *clock;
}

std::pair<bool, std::uint64_t> ThrottledCounter::tick() {
  const UptimeClock& clock = clock_ ? *clock_ : system_uptime_clock();
  std::lock_guard lock(mutex_);
  ++count_;
  auto now = clock.now();
  if (last_log_) {
    // A reading no later than the last report counts as zero elapsed time, not as a negative span.
    auto elapsed = now > *last_log_ ? now - *last_log_ : std::chrono::nanoseconds::zero();
    if (elapsed < window_) return {false, 0};
  }
  last_log_ = now;
  std::uint64_t occurrences = count_;
  count_ = 0;
  return {true, occurrences};
}

}  // namespace qem_common
