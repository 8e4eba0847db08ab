/*
 * Gives access to the process's code integrity check. The getter and the setter name the same
 * slot_of instantiation, with system_code_integrity as its default, so they must keep identical
 * arguments.
 */
#include "macsys/code_integrity.hpp"

namespace macsys {

namespace {

const CodeIntegrity& real_form() { return system_code_integrity(); }

}  // namespace

const CodeIntegrity& code_integrity() {
  return slot_of<const CodeIntegrity, &real_form>().get();
}

const CodeIntegrity* set_code_integrity(const CodeIntegrity* check) {
  return slot_of<const CodeIntegrity, &real_form>().set(check);
}

}  // namespace macsys
