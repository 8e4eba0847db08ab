/*
 * Gives access to the network interface facility through one slot, with system_interfaces as
 * default.
 */
#include "macsys/interfaces.hpp"

namespace macsys {

const Interfaces& interfaces() { return slot_of<const Interfaces, &system_interfaces>().get(); }

const Interfaces* set_interfaces(const Interfaces* facility) {
  return slot_of<const Interfaces, &system_interfaces>().set(facility);
}

}  // namespace macsys
