#pragma once

// Rate limit for a log line that may repeat many times a second. The call site owns
// one counter and ticks it on every occurrence; only when the answer is true does it
// log, adding " (x" + count + ")" when the count is 2 or more:
//
//   static qem_common::ThrottledCounter refused{std::chrono::seconds(5)};
//   if (auto [log_now, n] = refused.tick(); log_now) ZLOG_WARN(kLogTarget, "...{}", ...);
//
// The window runs on the uptime clock, which stands still while the machine sleeps.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace qem_common {

// Time since an arbitrary start, not counting suspend.
class UptimeClock {
 public:
  virtual ~UptimeClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

// CLOCK_MONOTONIC.
const UptimeClock& system_uptime_clock();

class ThrottledCounter {
 public:
  // `clock` (not owned) stands in for the uptime clock in tests; nullptr is the system's.
  constexpr explicit ThrottledCounter(std::chrono::nanoseconds window,
                                      const UptimeClock* clock = nullptr)
      : window_(window), clock_(clock) {}
  ThrottledCounter(const ThrottledCounter&) = delete;
  ThrottledCounter& operator=(const ThrottledCounter&) = delete;

  // (true, occurrences since the last true answer, this one included) when the call
  // site should log now: the first time, and once the window has passed since the last
  // true answer. Otherwise (false, 0). Safe from any thread.
  std::pair<bool, std::uint64_t> tick();

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::nanoseconds> last_log_;
  const std::chrono::nanoseconds window_;
  const UptimeClock* const clock_;
};

}  // namespace qem_common
