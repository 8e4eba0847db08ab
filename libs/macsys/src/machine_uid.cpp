/*
 * Gives access to the machine UID source through one slot. The default is created at first use and
 * released from its unique_ptr, so it lives until the process ends.
 */
#include "macsys/machine_uid.hpp"

namespace macsys {

MachineUidSource& system_machine_uid_source() {
  static MachineUidSource* source = create_machine_uid_source().release();
  return *source;
}

MachineUidSource& machine_uid_source() {
  return slot_of<MachineUidSource, &system_machine_uid_source>().get();
}

MachineUidSource* set_machine_uid_source(MachineUidSource* source) {
  return slot_of<MachineUidSource, &system_machine_uid_source>().set(source);
}

}  // namespace macsys
