#include <atomic>

#include "macsys/double_click.hpp"

namespace macsys {
namespace {

DoubleClickIntervalSource& default_source() {
  // No application framework on this platform.
  static auto* source = new StandinDoubleClickInterval(std::optional<double>());
  return *source;
}

std::atomic<DoubleClickIntervalSource*>& installed() {
  static auto* source = new std::atomic<DoubleClickIntervalSource*>(nullptr);
  return *source;
}

}  // namespace

DoubleClickIntervalSource& double_click_interval_source() {
  DoubleClickIntervalSource* s = installed().load(std::memory_order_acquire);
  return s != nullptr ? *s : default_source();
}

DoubleClickIntervalSource* set_double_click_interval_source(DoubleClickIntervalSource* source) {
  return installed().exchange(source, std::memory_order_acq_rel);
}

}  // namespace macsys
