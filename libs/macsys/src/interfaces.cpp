#include "macsys/interfaces.hpp"

namespace macsys {

namespace {

Installable<const Interfaces>& slot() {
  static auto* s = new Installable<const Interfaces>(&system_interfaces);
  return *s;
}

}  // namespace

const Interfaces& interfaces() { return slot().get(); }

const Interfaces* set_interfaces(const Interfaces* facility) { return slot().set(facility); }

}  // namespace macsys
