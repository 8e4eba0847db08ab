#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "privacy_fixture.hpp"

namespace {

namespace pm = libzandorix::privacy_mode;

// Counts, over any number of lines, the ones this test looks for.
class CountingLog final : public macsys::SystemLog {
 public:
  void write(std::string_view message) override {
    if (message.find("Main queue busy") != std::string_view::npos) ++busy;
    if (message.find("Executing deferred privacy mode shutdown") != std::string_view::npos) {
      ++shutdowns;
    }
  }
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> shutdowns{0};
};

// The registry and the module from several threads at once, with the main queue
// served by its own thread (tap work, monitor ticks and deferred shutdowns run
// there) and display changes delivered from yet another thread. A lock taken out
// of order, or the module's lock held across a wait for the main queue, hangs
// this test; every call must also leave a consistent state.
TEST_F(PrivacyTest, ConcurrentCallers_MainQueueAndDisplayChanges_NeverDeadlock) {
  auto main = macsys::create_thread_main_queue();
  macsys::ScopedMainQueue guard(*main);
  CountingLog log;
  macsys::ScopedSystemLog log_guard(log);
  displays_.add_display(1, "UUID-A");
  displays_.add_display(2, "MIRROR");
  displays_.add_display(3, "MIRROR");
  // Offline and without a UUID: announcing it makes the main queue run a deferred
  // shutdown, which takes the module's lock on the main thread.
  displays_.add_display(9, std::nullopt);
  displays_.set_online(9, false);

  // Long enough for several monitor ticks (every 200 ms) to meet the callers.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  // Through the registry, as the IPC handler calls it.
  threads.emplace_back([until] {
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      {
        auto& current = pm::CURRENT_PRIVACY_MODE();
        std::lock_guard lock(current.mutex);
        if (current.backend) (void)current.backend->turn_on(1 + i % 3);
      }
      (void)pm::turn_off_for_conn(0, pm::PrivacyModeState::OffByPeer);
      pm::switch_backend("privacy_mode_impl_macos");
    }
  });
  // The module directly, from a second thread.
  threads.emplace_back([until] {
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      (void)pm::MacSetPrivacyMode(i % 2 == 0);
    }
  });
  // Display changes from a thread of the system's choosing.
  std::jthread changes([&] {
    std::uint32_t n = 0;
    while (!stop) {
      switch (n % 4) {
        case 0: displays_.reconfigure(2, macsys::display_flags::kSetMode); break;
        case 1: displays_.reconfigure(2, macsys::display_flags::kAdd); break;
        case 2: displays_.reconfigure(3, macsys::display_flags::kRemove); break;
        default: displays_.reconfigure(9, macsys::display_flags::kAdd); break;
      }
      ++n;
      std::this_thread::yield();
    }
  });
  threads.clear();  // joins the callers
  stop = true;
  changes.join();

  // Settle: whatever ran last, the module ends in a state it can turn off from.
  ASSERT_TRUE(main->sync([] {}, std::chrono::seconds(30)).has_value());
  (void)pm::MacSetPrivacyMode(false);
  ASSERT_TRUE(main->sync([] {}, std::chrono::seconds(30)).has_value());
  const auto v = view();
  EXPECT_FALSE(v.active);
  EXPECT_FALSE(v.has_tap);
  EXPECT_EQ(v.saved_tables, 0u);
  EXPECT_EQ(taps_.taps_in_run_loop(), 0u);
  EXPECT_EQ(displays_.registered_callbacks(), 0u);
  EXPECT_TRUE(all_restored({1, 2, 3}));
  // No wait for the main queue ever ran into its bound: the main thread was never
  // kept from the module's lock by a caller waiting for it.
  EXPECT_EQ(log.busy.load(), 0u);
  EXPECT_GT(log.shutdowns.load(), 0u);
}

}  // namespace
