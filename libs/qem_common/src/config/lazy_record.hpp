// A process-wide record loaded on first use, as CONFIG, CONFIG2 and CONFIG_LOCAL
// keep theirs.
#pragma once

#include <atomic>
#include <mutex>

#include "qem_common/config/config.hpp"

namespace qem_common::config::detail {

template <class R>
struct LazyRecord {
  std::mutex init_mutex;  // serialises the first-use initialisation
  std::atomic<bool> ready{false};
  GuardedRecord<R> record;

  // The live record; the first caller runs `init` (under init_mutex, once until the
  // next reset), which fills `record`.
  template <class Init>
  GuardedRecord<R>& get(Init&& init) {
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
    std::unique_lock lock(record.mutex);
    record.value = R();
    ready.store(false, std::memory_order_release);
  }
};

}  // namespace qem_common::config::detail
