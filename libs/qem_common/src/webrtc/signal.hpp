#pragma once

// A version counter that coroutines on any executor can wait on: notify() bumps
// it and wakes every waiter on its own executor. The building block of the
// stream's state watch, receive queue, send gate and receive lock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qem_common::webrtc::detail {

enum class WaitResult { Changed, TimedOut, Cancelled };

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  void notify() {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> woken;
    {
      std::lock_guard lock(mutex_);
      ++version_;
      woken.swap(waiters_);
    }
    // A timer may only be touched on its own executor.
    for (auto& t : woken) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  // Until the version differs from `seen` or `deadline` passes.
  boost::asio::awaitable<WaitResult> wait(std::uint64_t seen, Clock::time_point deadline) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) co_return WaitResult::Changed;
      waiters_.push_back(timer);
    }
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    std::erase(waiters_, timer);
    if (version_ != seen) co_return WaitResult::Changed;
    if (!ec) co_return WaitResult::TimedOut;
    co_return Clock::now() >= deadline ? WaitResult::TimedOut : WaitResult::Cancelled;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

// Far enough ahead to mean "no deadline".
inline Signal::Clock::time_point no_deadline() {
  return Signal::Clock::now() + std::chrono::hours(24 * 365 * 30);
}

}  // namespace qem_common::webrtc::detail
