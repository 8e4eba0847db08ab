#pragma once

// One deadline over one waiting step: the step races a timer and is cancelled
// when the timer wins.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qem_common/error.hpp"

namespace qem_common::detail {

// Now plus `ms` on the monotonic clock; a sum the clock cannot hold becomes 30
// years ahead.
inline std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  if (ms >= static_cast<std::uint64_t>(room)) return now + hours(24 * 365 * 30);
  return now + milliseconds(static_cast<std::int64_t>(ms));
}

inline Error deadline_error() { return Error(ErrorKind::TimedOut, kDeadlineElapsed); }

inline bool is_deadline_error(const Error& e) {
  return e.kind == ErrorKind::TimedOut && e.message == kDeadlineElapsed;
}

// The step's result, or nullopt when the deadline passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(std::uint64_t ms,
                                                       boost::asio::awaitable<T> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline_after(ms));
  auto r = co_await (std::move(step) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace qem_common::detail
