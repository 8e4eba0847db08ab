#include "macsys/machine_uid.hpp"

#include <atomic>

namespace macsys {
namespace {

MachineUidSource& platform_source() {
  static MachineUidSource* source = create_machine_uid_source().release();
  return *source;
}

std::atomic<MachineUidSource*> installed{nullptr};

}  // namespace

MachineUidSource& machine_uid_source() {
  MachineUidSource* s = installed.load(std::memory_order_acquire);
  return s != nullptr ? *s : platform_source();
}

MachineUidSource* set_machine_uid_source(MachineUidSource* source) {
  return installed.exchange(source, std::memory_order_acq_rel);
}

}  // namespace macsys
