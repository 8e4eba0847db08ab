/*
 * Runs work one item at a time, in two kinds of main queue. ThreadMainQueue serves items on its
 * own thread by the steady clock; ManualMainQueue runs them only when run_pending or advance is
 * called, by a clock that only advance moves. In both, timed work joins the ordinary queue once
 * due, and work runs with the queue mutex released. A sync caller and the runner settle through a
 * SyncState whether the work runs or is withdrawn.
 */
#include <algorithm>
#include <atomic>

#include "macsys/main_queue.hpp"

namespace macsys {
namespace {

// The hand-over between a `sync` caller and the queue: the caller withdraws work
// that has not started by its deadline, and waits for work that has.
struct SyncState {
  // Pending leads either to Running and then Done, or to Withdrawn. Each change is made under the
  // state's mutex, so work cannot both start and be withdrawn.
  enum class Phase { Pending, Running, Done, Withdrawn };
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Pending;
};

struct QueuedWork {
  MainQueue::Work work;
  std::shared_ptr<SyncState> sync;  // null for async work
};

void run_item(QueuedWork& item) {
  if (item.sync) {
    std::lock_guard lock(item.sync->mutex);
    // The caller has already returned a timeout, and what the work refers to may be gone.
    if (item.sync->phase == SyncState::Phase::Withdrawn) return;
    item.sync->phase = SyncState::Phase::Running;
  }
  // Runs without the state's mutex, so a caller whose deadline passes meanwhile can take it and
  // see Running.
  if (item.work) item.work();
  if (item.sync) {
    std::lock_guard lock(item.sync->mutex);
    item.sync->phase = SyncState::Phase::Done;
    item.sync->changed.notify_all();
  }
}

// The timeout limits only the wait for the start. With 100 ms, work that starts at 90 ms and takes
// a second is waited for to its end, and the call succeeds.
Result<void> wait_for_sync(SyncState& state, MainQueue::Duration timeout) {
  std::unique_lock lock(state.mutex);
  state.changed.wait_for(lock, timeout,
                         [&] { return state.phase != SyncState::Phase::Pending; });
  if (state.phase == SyncState::Phase::Pending) {
    state.phase = SyncState::Phase::Withdrawn;
    return make_error(ErrorKind::TimedOut, "the main queue did not run the work in time");
  }
  state.changed.wait(lock, [&] { return state.phase == SyncState::Phase::Done; });
  return {};
}

class ThreadMainQueue final : public MainQueue {
 public:
  ThreadMainQueue() : thread_([this] { serve(); }) {}

  // Ends the thread after the item it is running. Work still queued or timed is dropped without
  // being run.
  ~ThreadMainQueue() override {
    {
      // Set under the mutex, so the change cannot fall between the thread's test of stopping_ and
      // its wait, where the wake-up would be lost.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void async(Work work) override { push(QueuedWork{std::move(work), nullptr}); }

  void after(Duration delay, Work work) override {
    {
      std::lock_guard lock(mutex_);
      // A negative delay counts as zero. Items with equal times keep their order of insertion, as
      // a multimap does.
      timed_.emplace(now() + std::max(delay, Duration::zero()),
                     QueuedWork{std::move(work), nullptr});
    }
    wake_.notify_all();
  }

  Result<void> sync(Work work, Duration timeout) override {
    // On the queue's own thread the work must run at once: waiting for that thread to reach it
    // would block until the timeout. It therefore runs ahead of what is queued.
    if (is_current()) {
      work();
      return {};
    }
    // Shared, because after a timeout this call returns while the withdrawn item is still in the
    // queue and points to the state.
    auto state = std::make_shared<SyncState>();
    push(QueuedWork{std::move(work), state});
    return wait_for_sync(*state, timeout);
  }

  bool is_current() const override { return std::this_thread::get_id() == thread_id_.load(); }

  Duration now() const override {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

 private:
  void push(QueuedWork item) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(item));
    }
    wake_.notify_all();
  }

  void serve() {
    // Stored before any item runs, so is_current is already right inside the first one.
    thread_id_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Timed work that is due joins the queue behind what is already there.
      const Duration t = now();
      while (!timed_.empty() && timed_.begin()->first <= t) {
        queued_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
      }
      if (!queued_.empty()) {
        QueuedWork item = std::move(queued_.front());
        queued_.pop_front();
        // Released while the item runs, so that the work can add more work and other threads can
        // push.
        lock.unlock();
        run_item(item);
        lock.lock();
        // Starts over to look at stopping_ and at timed work that came due while the item ran.
        continue;
      }
      if (timed_.empty()) {
        wake_.wait(lock);
      } else {
        // Sleeps until the earliest timed item is due. An early wake-up does no harm, as the loop
        // checks the times again; a push or an earlier timer also wakes it.
        wake_.wait_for(lock, timed_.begin()->first - t);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<QueuedWork> queued_;
  std::multimap<Duration, QueuedWork> timed_;
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;  // last: it starts serving at once
};

MainQueue& process_queue() {
  static MainQueue* queue = create_thread_main_queue().release();
  return *queue;
}

}  // namespace

std::unique_ptr<MainQueue> create_thread_main_queue() {
  return std::make_unique<ThreadMainQueue>();
}

MainQueue& main_queue() { return slot_of<MainQueue, &process_queue>().get(); }

MainQueue* set_main_queue(MainQueue* queue) {
  return slot_of<MainQueue, &process_queue>().set(queue);
}

// ManualMainQueue

struct ManualMainQueue::Item {
  QueuedWork queued;
};

// The thread that constructs the queue counts as the main thread.
ManualMainQueue::ManualMainQueue() : main_thread_(std::this_thread::get_id()) {}

void ManualMainQueue::async(Work work) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::make_shared<Item>(Item{QueuedWork{std::move(work), nullptr}}));
}

void ManualMainQueue::after(Duration delay, Work work) {
  std::lock_guard lock(mutex_);
  // Due times use the manual clock, so no real time brings this work closer.
  timed_.emplace(now_ + std::max(delay, Duration::zero()), std::move(work));
}

Result<void> ManualMainQueue::sync(Work work, Duration timeout) {
  if (is_current()) {
    work();
    return {};
  }
  auto state = std::make_shared<SyncState>();
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::make_shared<Item>(Item{QueuedWork{std::move(work), state}}));
  }
  // Blocks until another thread runs the queue. The timeout is real time, not the manual clock.
  return wait_for_sync(*state, timeout);
}

bool ManualMainQueue::is_current() const {
  std::lock_guard lock(mutex_);
  const auto self = std::this_thread::get_id();
  // A thread inside run_pending also counts as current, so a sync call made by the work it runs is
  // executed directly and does not wait for itself.
  return self == main_thread_ || self == runner_;
}

MainQueue::Duration ManualMainQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Must be called with mutex_ held. Moves due timed work behind what is queued, then hands out the
// front item without running it.
bool ManualMainQueue::take_one(Work& out) {
  while (!timed_.empty() && timed_.begin()->first <= now_) {
    queued_.push_back(
        std::make_shared<Item>(Item{QueuedWork{std::move(timed_.begin()->second), nullptr}}));
    timed_.erase(timed_.begin());
  }
  if (queued_.empty()) return false;
  std::shared_ptr<Item> item = std::move(queued_.front());
  queued_.pop_front();
  // The closure keeps the item alive after it has left the queue.
  out = [item] { run_item(item->queued); };
  return true;
}

// Runs until the queue is empty, including work added by the work itself. The count also includes
// sync items that were withdrawn and did nothing.
std::size_t ManualMainQueue::run_pending() {
  std::size_t ran = 0;
  std::unique_lock lock(mutex_);
  // Work may call run_pending again, so the outer runner is put back at the end, not cleared.
  const auto previous_runner = runner_;
  runner_ = std::this_thread::get_id();
  Work next;
  while (take_one(next)) {
    lock.unlock();
    next();
    ++ran;
    lock.lock();
  }
  runner_ = previous_runner;
  return ran;
}

// Moves the clock in steps from one due time to the next, so work sees its own due time as now.
// From 0, with items at 10 and 25, advancing by 20 runs the first at 10, stops at 20 and leaves
// the second.
std::size_t ManualMainQueue::advance(Duration by) {
  std::size_t ran = run_pending();
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  // Each round looks at the earliest item afresh, so work added on the way runs too if it is due
  // by the target: an item at 10 that asks for a delay of 5 gets its follow-up at 15.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (timed_.empty() || timed_.begin()->first > target) {
        now_ = target;
        break;
      }
      // The maximum keeps the clock from stepping back to an item that is already overdue.
      now_ = std::max(now_, timed_.begin()->first);
    }
    ran += run_pending();
  }
  // Picks up work that was added after the last round, now that the clock stands at the target.
  ran += run_pending();
  return ran;
}

std::size_t ManualMainQueue::queued() const {
  std::lock_guard lock(mutex_);
  // Timed work that is due but not yet moved by take_one is counted by timed(), not here.
  return queued_.size();
}

std::size_t ManualMainQueue::timed() const {
  std::lock_guard lock(mutex_);
  return timed_.size();
}

}  // namespace macsys
