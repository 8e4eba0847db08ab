/*
 * Reads and replaces the current SystemFacts through one slot tied to real_system_facts.
 */
#include "macsys/system_facts.hpp"

namespace macsys {

const SystemFacts& system_facts() { return slot_of<const SystemFacts, &real_system_facts>().get(); }

const SystemFacts* set_system_facts(const SystemFacts* facts) {
  return slot_of<const SystemFacts, &real_system_facts>().set(facts);
}

}  // namespace macsys
