#include "macsys/interfaces.hpp"

#include <atomic>

namespace macsys {

namespace {

std::atomic<const Interfaces*>& installed() {
  static auto* facility = new std::atomic<const Interfaces*>(nullptr);
  return *facility;
}

}  // namespace

const Interfaces& interfaces() {
  const Interfaces* facility = installed().load(std::memory_order_acquire);
  return facility ? *facility : system_interfaces();
}

const Interfaces* set_interfaces(const Interfaces* facility) {
  return installed().exchange(facility, std::memory_order_acq_rel);
}

}  // namespace macsys
