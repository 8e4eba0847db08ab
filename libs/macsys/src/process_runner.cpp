#include "macsys/process_runner.hpp"

#include <atomic>

namespace macsys {

namespace {

std::atomic<const ProcessRunner*>& installed() {
  static auto* runner = new std::atomic<const ProcessRunner*>(nullptr);
  return *runner;
}

}  // namespace

const ProcessRunner& process_runner() {
  const ProcessRunner* runner = installed().load(std::memory_order_acquire);
  return runner ? *runner : system_process_runner();
}

const ProcessRunner* set_process_runner(const ProcessRunner* runner) {
  return installed().exchange(runner, std::memory_order_acq_rel);
}

}  // namespace macsys
