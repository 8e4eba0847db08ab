#pragma once

// One deadline over one waiting step: the step races a timer and is cancelled
// when the timer wins.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "qem_common/error.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"

namespace qem_common::detail {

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
  timer.expires_at(tcp::deadline_after_ms(ms));
  auto r = co_await (std::move(step) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// As above, for a step that may miss the cancellation: a composed operation that
// starts its next inner write after the signal was raised never sees it. When
// the timer wins, `on_expiry` runs first (closing the transport, so that the
// step ends whatever it is doing), then the step is cancelled and awaited.
template <class T, class OnExpiry>
boost::asio::awaitable<std::optional<T>> with_deadline(std::uint64_t ms, boost::asio::awaitable<T> step,
                                                       OnExpiry on_expiry) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(tcp::deadline_after_ms(ms));
  auto expiry = [](boost::asio::steady_timer& t, OnExpiry f) -> boost::asio::awaitable<void> {
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) f();
  };
  auto waiting = expiry(timer, std::move(on_expiry));  // a named local for g++ 12
  auto r = co_await (std::move(step) || std::move(waiting));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace qem_common::detail
