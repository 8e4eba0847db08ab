// One deadline over one step, for steps that see the cancellation and for steps
// that can miss it (a composed write between two inner writes).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/deadline.hpp"

namespace qem_common::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits on `t` and never hears a cancellation: its handler has no slot.
asio::awaitable<int> deaf_wait(asio::steady_timer& t) {
  boost::system::error_code ec;
  co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                     asio::redirect_error(asio::use_awaitable, ec)));
  co_return ec ? -1 : 1;
}

asio::awaitable<int> quick() { co_return 7; }

struct Outcome {
  std::optional<std::optional<int>> result;
  bool expired = false;
};

TEST(DeadlineTest, StepThatMissesTheCancel_EndedByTheExpiryAction) {
  asio::io_context io;
  asio::steady_timer never(io, std::chrono::hours(1));
  Outcome run;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    run.result = co_await with_deadline(50, deaf_wait(never), [&] {
      run.expired = true;
      never.cancel();  // what closing the transport does to a pending write
    });
  }, asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(run.result.has_value()) << "the step outlived its deadline";
  EXPECT_FALSE(run.result->has_value());
  EXPECT_TRUE(run.expired);
}

TEST(DeadlineTest, StepInTime_ExpiryActionNeverRuns) {
  asio::io_context io;
  Outcome run;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    run.result = co_await with_deadline(5000, quick(), [&] { run.expired = true; });
    // The cancelled timer branch must not fire the action later either.
    asio::steady_timer pause(io, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
  }, asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, std::optional<int>(7));
  EXPECT_FALSE(run.expired);
}

}  // namespace
}  // namespace qem_common::detail
