#include "macsys/code_integrity.hpp"

#include <atomic>

namespace macsys {

namespace {

std::atomic<const CodeIntegrity*>& installed() {
  static auto* check = new std::atomic<const CodeIntegrity*>(nullptr);
  return *check;
}

}  // namespace

const CodeIntegrity& code_integrity() {
  const CodeIntegrity* check = installed().load(std::memory_order_acquire);
  return check ? *check : system_code_integrity();
}

const CodeIntegrity* set_code_integrity(const CodeIntegrity* check) {
  return installed().exchange(check, std::memory_order_acq_rel);
}

}  // namespace macsys
