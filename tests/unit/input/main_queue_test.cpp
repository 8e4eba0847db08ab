/*
 * Checks two main queues: a manual one, which runs queued work when the test calls run_pending or
 * advance, and one with a thread of its own. The manual queue's clock moves with advance, so order
 * and timing can be checked exactly. Work on the threaded queue runs beside the test, which
 * therefore waits with sync or polls an atomic before it looks at results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "macsys/main_queue.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueueTest, RunsQueuedWorkInOrderIncludingWorkQueuedMeanwhile) {
  macsys::ManualMainQueue queue;
  std::vector<std::string> ran;
  queue.async([&] {
    ran.push_back("a");
    // Queued while the first item runs, so it lands behind b, and the same run_pending call still
    // has to pick it up: three items, not two.
    queue.async([&] { ran.push_back("c"); });
  });
  queue.async([&] { ran.push_back("b"); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(queue.run_pending(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ManualMainQueueTest, TimedWork_RunsAtItsVirtualTime) {
  macsys::ManualMainQueue queue;
  const auto start = queue.now();
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> ran;
  queue.after(200ms, [&] { ran.emplace_back("200", queue.now() - start); });
  queue.after(100ms, [&] {
    ran.emplace_back("100", queue.now() - start);
    queue.after(50ms, [&] { ran.emplace_back("150", queue.now() - start); });
  });
  queue.advance(99ms);
  EXPECT_TRUE(ran.empty());
  // The clock goes from 99 to 200 ms. The item at 100 adds one due at 150, inside this same step,
  // so advance must look for new work as it goes. Each callback reads its own due time, not 200.
  queue.advance(101ms);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], (std::pair<std::string, std::chrono::nanoseconds>{"100", 100ms}));
  EXPECT_EQ(ran[1], (std::pair<std::string, std::chrono::nanoseconds>{"150", 150ms}));
  EXPECT_EQ(ran[2], (std::pair<std::string, std::chrono::nanoseconds>{"200", 200ms}));
  EXPECT_EQ(queue.now() - start, 200ms);
  EXPECT_EQ(queue.timed(), 0u);
}

TEST(ManualMainQueueTest, Sync_InlineOnTheMainThreadAndServedFromAnother) {
  macsys::ManualMainQueue queue;
  bool ran = false;
  ASSERT_TRUE(queue.sync([&] { ran = queue.is_current(); }, 1s).has_value());
  EXPECT_TRUE(ran) << "the creating thread is the main thread";

  std::atomic<bool> done{false};
  std::thread caller([&] {
    EXPECT_FALSE(queue.is_current());
    EXPECT_TRUE(queue.sync([&] { done = true; }, 10s).has_value());
  });
  while (queue.queued() == 0) std::this_thread::yield();
  // This thread drains the queue and has not done so yet, so the caller is still waiting inside
  // sync.
  EXPECT_FALSE(done.load());
  queue.run_pending();
  caller.join();
  EXPECT_TRUE(done.load());
}

TEST(ManualMainQueueTest, Sync_NotStartedInTime_IsWithdrawn) {
  macsys::ManualMainQueue queue;
  bool ran = false;
  std::thread([&] {
    // Nothing drains the queue while the test waits in join, so the 20 ms run out.
    const auto reached = queue.sync([&] { ran = true; }, 20ms);
    EXPECT_FALSE(reached.has_value());
    if (!reached) {
      EXPECT_EQ(reached.error(), macsys::Error(macsys::ErrorKind::TimedOut,
                                               "the main queue did not run the work in time"));
    }
  }).join();
  queue.run_pending();
  EXPECT_FALSE(ran) << "withdrawn work never runs, so it may refer to the caller's locals";
}

TEST(ThreadMainQueueTest, RunsWorkInOrderOnItsOwnThread) {
  auto queue = macsys::create_thread_main_queue();
  EXPECT_FALSE(queue->is_current());
  std::vector<int> ran;
  std::atomic<bool> on_queue{true};
  for (int i = 0; i < 100; ++i) {
    queue->async([&, i] {
      if (!queue->is_current()) on_queue = false;
      ran.push_back(i);
    });
  }
  // Work runs in order, so once this empty item is done the hundred before it are too, and ran can
  // be read without a lock.
  ASSERT_TRUE(queue->sync([] {}, 10s).has_value());
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(on_queue.load());
  // Sync from the queue's own thread runs inline instead of waiting on itself.
  bool nested = false;
  // If the inner call were queued, it would wait behind the very item that runs it, time out and
  // leave nested false.
  ASSERT_TRUE(queue->sync([&] { (void)queue->sync([&] { nested = true; }, 1s); }, 10s));
  EXPECT_TRUE(nested);
}

TEST(ThreadMainQueueTest, TimedWork_RunsAfterItsDelay) {
  auto queue = macsys::create_thread_main_queue();
  const auto start = queue->now();
  std::atomic<std::int64_t> at{-1};
  std::atomic<bool> done{false};
  queue->after(30ms, [&] {
    at = (queue->now() - start).count();
    done = true;
  });
  while (!done) std::this_thread::sleep_for(1ms);
  // Real time gives only a lower bound: a busy machine may run the work later.
  EXPECT_GE(at.load(), std::chrono::nanoseconds(30ms).count());
}

TEST(ThreadMainQueueTest, Destroying_DropsWorkNotRun) {
  std::atomic<int> ran{0};
  {
    auto queue = macsys::create_thread_main_queue();
    queue->after(1h, [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
