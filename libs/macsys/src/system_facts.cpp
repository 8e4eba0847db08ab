#include "macsys/system_facts.hpp"

#include <atomic>

namespace macsys {

namespace {

std::atomic<const SystemFacts*>& installed() {
  static auto* facts = new std::atomic<const SystemFacts*>(nullptr);
  return *facts;
}

}  // namespace

const SystemFacts& system_facts() {
  const SystemFacts* facts = installed().load(std::memory_order_acquire);
  return facts ? *facts : real_system_facts();
}

const SystemFacts* set_system_facts(const SystemFacts* facts) {
  return installed().exchange(facts, std::memory_order_acq_rel);
}

}  // namespace macsys
