#include "macsys/machine_uid.hpp"

namespace macsys {

namespace {

Installable<MachineUidSource>& slot() {
  static auto* s = new Installable<MachineUidSource>(&system_machine_uid_source);
  return *s;
}

}  // namespace

MachineUidSource& system_machine_uid_source() {
  static MachineUidSource* source = create_machine_uid_source().release();
  return *source;
}

MachineUidSource& machine_uid_source() { return slot().get(); }

MachineUidSource* set_machine_uid_source(MachineUidSource* source) { return slot().set(source); }

}  // namespace macsys
