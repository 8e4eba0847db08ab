#pragma once

// The main dispatch queue: one serial queue whose work runs on the main thread, in
// the order it was queued, with timed work by the uptime clock.
//
// On macOS the application's main thread services it. This service's main thread
// is busy with its own runtime, so the form in force by default is a serial queue
// with a thread of its own, started on first use and kept for the process's life;
// that thread counts as the main thread. Tests install a `ManualMainQueue`, which
// runs work only when the test says so and has a virtual clock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

class MainQueue {
 public:
  using Work = std::move_only_function<void()>;
  using Duration = std::chrono::nanoseconds;

  virtual ~MainQueue() = default;

  // Queues `work` behind everything queued before it.
  virtual void async(Work work) = 0;
  // Queues `work` once `delay` has passed on the uptime clock.
  virtual void after(Duration delay, Work work) = 0;
  // Runs `work` on the queue and waits until it has run; on the main thread itself
  // it runs inline. When the queue has not started the work within `timeout`, the
  // work is withdrawn (it never runs) and a TimedOut error comes back; work that has
  // started is waited for. So `work` may refer to the caller's locals.
  virtual Result<void> sync(Work work, Duration timeout) = 0;
  // Whether the calling thread is the main thread.
  virtual bool is_current() const = 0;
  // The uptime clock that timed work and its callers share.
  virtual Duration now() const = 0;
};

// A serial queue served by its own thread. Destroying it stops the thread; work
// not yet run is dropped.
std::unique_ptr<MainQueue> create_thread_main_queue();

// The queue in force: the process's own unless a test installed another.
MainQueue& main_queue();
// Installs `queue` (not owned; it must outlive its use), or the default again for
// nullptr. Returns the one installed before.
MainQueue* set_main_queue(MainQueue* queue);

using ScopedMainQueue = ScopedFacility<MainQueue, &set_main_queue>;

// A queue for tests: work runs only inside `run_pending` and `advance`, on the
// calling thread; timed work follows a virtual clock that only `advance` moves.
// The thread that made the queue counts as the main thread, as does any thread
// while it runs work.
class ManualMainQueue final : public MainQueue {
 public:
  // The virtual clock starts well above zero, so times before it stay positive.
  static constexpr Duration kStart = std::chrono::hours(1);

  ManualMainQueue();

  void async(Work work) override;
  void after(Duration delay, Work work) override;
  Result<void> sync(Work work, Duration timeout) override;
  bool is_current() const override;
  Duration now() const override;

  // Runs queued work and timed work that is due, including work queued meanwhile,
  // until none is left. Returns how many items ran.
  std::size_t run_pending();
  // Moves the clock forward by `by`, running each timed item at its own time.
  std::size_t advance(Duration by);
  // Items waiting: queued, and timed.
  std::size_t queued() const;
  std::size_t timed() const;

 private:
  struct Item;
  bool take_one(Work& out);

  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  std::thread::id runner_;
  Duration now_ = kStart;
  std::deque<std::shared_ptr<Item>> queued_;
  std::multimap<Duration, Work> timed_;
};

}  // namespace macsys
