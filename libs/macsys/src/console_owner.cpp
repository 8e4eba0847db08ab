/*
 * Gives access to the console owner facility through one slot, and offers a shortcut for its uid.
 */
#include "macsys/console_owner.hpp"

namespace macsys {

const ConsoleOwner& console_owner() {
  return slot_of<const ConsoleOwner, &system_console_owner>().get();
}

const ConsoleOwner* set_console_owner(const ConsoleOwner* facility) {
  return slot_of<const ConsoleOwner, &system_console_owner>().set(facility);
}

std::optional<std::uint32_t> console_owner_uid() {
  auto uid = console_owner().owner_uid();
  // The error text is dropped here; callers that need the reason must call owner_uid themselves.
  if (!uid) return std::nullopt;
  return *uid;
}

}  // namespace macsys
