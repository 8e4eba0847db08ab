// A process-wide record loaded on first use, as CONFIG, CONFIG2 and CONFIG_LOCAL
// keep theirs.
#pragma once

#include <atomic>
#include <mutex>

#include "qem_common/config/config.hpp"

namespace qem_common::config::detail {

template <class R, class Live = GuardedRecord<R>>
struct LazyRecord {
  std::mutex init_mutex;  // serialises the first-use initialisation
  std::atomic<bool> ready{false};
  Live record;

  // The live record; the first caller runs `init` (under init_mutex, once until the
  // next reset), which fills `record`.
  template <class Init>
  Live& get(Init&& init) {
    if (!ready.load(std::memory_order_acquire)) {
      std::lock_guard lock(init_mutex);
      if (!ready.load(std::memory_order_acquire)) {
        init();
        ready.store(true, std::memory_order_release);
      }
    }
    return record;
  }

  // Back to a default record that the next get() loads again.
  void reset() {
    std::lock_guard init(init_mutex);
    clear(record);
    ready.store(false, std::memory_order_release);
  }

 private:
  static void clear(GuardedRecord<R>& live) {
    std::unique_lock lock(live.mutex);
    live.value = R();
  }
  static void clear(LiveConfig2& live) { *live.write() = R(); }
};

}  // namespace qem_common::config::detail
