// The wait primitive under the stream: a notify from the stack's threads must
// never touch a waiter whose context is already gone.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "webrtc/signal.hpp"

namespace qem_common::webrtc::detail {
namespace {

namespace asio = boost::asio;

TEST(SignalTest, NotifyWakesWaitersOnTheirOwnContexts) {
  Signal signal;
  asio::io_context a, b;
  std::optional<WaitResult> ra, rb;
  auto waiter = [&](std::optional<WaitResult>& out) -> asio::awaitable<void> {
    out = co_await signal.wait(signal.version(), no_deadline());
  };
  asio::co_spawn(a, waiter(ra), asio::detached);
  asio::co_spawn(b, waiter(rb), asio::detached);
  a.poll();
  b.poll();
  ASSERT_FALSE(ra || rb);
  std::thread([&] { signal.notify(); }).join();
  a.run_for(std::chrono::seconds(5));
  b.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ra, WaitResult::Changed);
  EXPECT_EQ(rb, WaitResult::Changed);
}

TEST(SignalTest, DeadlineAndChangeBeforeTheWait) {
  Signal signal;
  asio::io_context io;
  std::optional<WaitResult> timed, changed;
  auto seen = signal.version();
  signal.notify();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    changed = co_await signal.wait(seen, no_deadline());
    timed = co_await signal.wait(signal.version(), Signal::Clock::now() + std::chrono::milliseconds(20));
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(changed, WaitResult::Changed);
  EXPECT_EQ(timed, WaitResult::TimedOut);
}

// A stream's channel outlives the caller's context: the context goes with a
// receive still waiting, then the stack delivers a message. Under the
// sanitizers this used to read the freed context's timer service.
TEST(SignalTest, ContextDestroyedWithAWaiter_LaterNotifyIsHarmless) {
  Signal signal;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await signal.wait(signal.version(), no_deadline());
    }, asio::detached);
    io.poll();
  }
  std::thread([&] { signal.notify(); }).join();
  asio::io_context next;
  std::optional<WaitResult> r;
  asio::co_spawn(next, [&]() -> asio::awaitable<void> {
    r = co_await signal.wait(signal.version(), no_deadline());
  }, asio::detached);
  next.poll();
  signal.notify();
  next.run_for(std::chrono::seconds(5));
  EXPECT_EQ(r, WaitResult::Changed);
}

// Contexts torn down while another thread keeps notifying.
TEST(SignalTest, NotifyRacingContextTeardown) {
  Signal signal;
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) signal.notify();
  });
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    for (int k = 0; k < 4; ++k) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) co_await signal.wait(signal.version(), no_deadline());
      }, asio::detached);
    }
    io.run_for(std::chrono::microseconds(200));
  }
  stop = true;
  notifier.join();
}

}  // namespace
}  // namespace qem_common::webrtc::detail
