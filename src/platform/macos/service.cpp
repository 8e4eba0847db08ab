/*
 * Names the user this process acts as, taken from the effective uid; a missing or non-UTF-8 name
 * becomes "Unknown", and trailing NULs are dropped.
 */
#include "libzandorix/platform/macos/service.hpp"

#include "macsys/user_db.hpp"
#include "qem_common/utf8.hpp"

namespace libzandorix::platform::macos {

std::string current_user_name() {
  const auto& db = macsys::user_db();
  auto name = db.name_of(db.effective_uid());
  if (!name || !qem_common::is_valid_utf8(*name)) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return *name;
}

}  // namespace libzandorix::platform::macos
