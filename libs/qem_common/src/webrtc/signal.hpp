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
    std::lock_guard lock(mutex_);
    ++version_;
    // Posted under the lock: a waiter's frame leaves the list under the same
    // lock before its timer goes, so each executor here still belongs to a live
    // context. The handler holds the timer weakly, because a context destroyed
    // before it runs takes the timer's service with it.
    for (auto& w : waiters_) {
      boost::asio::post(w.executor, [timer = w.timer] {
        if (auto t = timer.lock()) t->cancel();
      });
    }
    waiters_.clear();
  }

  // Until the version differs from `seen` or `deadline` passes.
  boost::asio::awaitable<WaitResult> wait(std::uint64_t seen, Clock::time_point deadline) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) co_return WaitResult::Changed;
      waiters_.push_back({ex, timer, timer.get()});
    }
    // Declared after the timer so it runs first, also when the frame is
    // destroyed with its context rather than resumed.
    Unlist unlist{*this, timer.get()};
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (version_ != seen) co_return WaitResult::Changed;
    if (!ec) co_return WaitResult::TimedOut;
    co_return Clock::now() >= deadline ? WaitResult::TimedOut : WaitResult::Cancelled;
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::weak_ptr<boost::asio::steady_timer> timer;
    const void* id;
  };

  struct Unlist {
    Signal& signal;
    const void* timer;
    ~Unlist() {
      std::lock_guard lock(signal.mutex_);
      std::erase_if(signal.waiters_, [this](const Waiter& w) { return w.id == timer; });
    }
  };

  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::vector<Waiter> waiters_;
};

// Far enough ahead to mean "no deadline".
inline Signal::Clock::time_point no_deadline() {
  return Signal::Clock::now() + std::chrono::hours(24 * 365 * 30);
}

}  // namespace qem_common::webrtc::detail
