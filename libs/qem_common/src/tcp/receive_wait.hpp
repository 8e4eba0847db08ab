#pragma once

// What the framed TCP stream and the WebSocket stream share about receives that a
// caller may abandon at any wait (a `||` race with a timer, a cancelled task).
//
// A receive is a coroutine whose result its caller may discard: the loser of a
// `||` race still completes, and whatever it returns is dropped. So a receive hands
// out a frame only while its caller is still waiting, and it checks that last, with
// nothing between the check and its return that could let the caller go. Two
// things make this hold on Boost 1.81:
// - the caller's cancellation reaches the receive's cancellation state at once (the
//   executor is single-threaded or a strand), so a check of that state is current;
// - a coroutine that completes without ever suspending is handed to its waiter
//   through a post, during which the caller can stop waiting unseen; a receive that
//   has not suspended yet therefore posts itself once before it takes a frame.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>

namespace qem_common::tcp::detail {

// Awaited in a coroutine, gives (a reference to) whether the task it runs in has
// suspended since it was spawned. A task that has not is the one whose result
// reaches its waiter through a post; one that has hands it over at once, on the
// executor it runs on. Boost 1.81's own flag, read where co_spawn reads it.
using TaskHasSuspended = boost::asio::detail::awaitable_thread_has_context_switched;

// True once the caller of the receive has stopped waiting. Read with
// `caller_gone(co_await boost::asio::this_coro::cancellation_state)`: awaiting
// anything else in a cancelled coroutine throws.
inline bool caller_gone(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// A receive whose deadline has passed while a read was still in progress lets the
// event loop run this many rounds without new input before it gives up, so that
// bytes which had already arrived when it began reach it: a read that the reactor
// has completed, a TLS record being decrypted, a WebSocket message being put
// together. Each round runs the reactor once.
inline constexpr int kCatchUpQuietRounds = 16;
// Upper bound on those rounds for one receive, however much input keeps coming.
inline constexpr int kCatchUpMaxRounds = 4096;

// Counts the catch-up rounds of one receive.
class CatchUp {
 public:
  // Whether one more round is worth running: input is still waiting below the
  // read in progress, or fewer than kCatchUpQuietRounds quiet rounds have passed.
  bool another_round(bool input_pending) {
    if (rounds_ >= kCatchUpMaxRounds) return false;
    quiet_ = input_pending ? 0 : quiet_ + 1;
    if (quiet_ > kCatchUpQuietRounds) return false;
    ++rounds_;
    return true;
  }

 private:
  int rounds_ = 0;
  int quiet_ = 0;
};

}  // namespace qem_common::tcp::detail
