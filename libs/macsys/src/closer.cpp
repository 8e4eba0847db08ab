/*
 * Closes file descriptors on detached threads, so a caller need not wait for a slow close. A
 * descriptor goes from close_in_background through take into a shared queue, and a thread in run
 * pops it and closes it with the mutex released. Threads start on demand up to a cap, and one
 * mutex guards the queue and the counters.
 */
#include "macsys/closer.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace macsys {

namespace {

class Closer {
 public:
  void take(int fd) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(fd);
      ++pending_;
      // A new thread only when every thread there is may be stuck in a close.
      if (idle_ == 0 && threads_ < kCloserThreads) {
        try {
          std::thread([this] { run(); }).detach();
          ++threads_;
        } catch (const std::system_error&) {
          // With no thread at all nobody would pop the entry, so the caller closes it. The mutex
          // is still held, so the back of the queue is still this fd. If other threads exist, it
          // stays queued for them.
          if (threads_ == 0) {
            queue_.pop_back();
            --pending_;
            ::close(fd);
            return;
          }
        }
      }
    }
    wake_.notify_one();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      const int fd = queue_.front();
      queue_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
      // Counted down only after the close returns, so pending() includes descriptors now being
      // closed.
      --pending_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t pending_ = 0;
};

// Never destroyed: closer threads run until the process ends.
Closer& closer() {
  static auto* c = new Closer;
  return *c;
}

}  // namespace

void close_in_background(int fd) {
  if (fd < 0) return;
  closer().take(fd);
}

void close_in_background(UniqueFd fd) { close_in_background(fd.release()); }

std::size_t pending_background_closes() { return closer().pending(); }

}  // namespace macsys
