#include "macsys/console_owner.hpp"

namespace macsys {

namespace {

Installable<const ConsoleOwner>& slot() {
  static auto* s = new Installable<const ConsoleOwner>(&system_console_owner);
  return *s;
}

}  // namespace

const ConsoleOwner& console_owner() { return slot().get(); }

const ConsoleOwner* set_console_owner(const ConsoleOwner* facility) { return slot().set(facility); }

std::optional<std::uint32_t> console_owner_uid() {
  auto uid = console_owner().owner_uid();
  if (!uid) return std::nullopt;
  return *uid;
}

}  // namespace macsys
