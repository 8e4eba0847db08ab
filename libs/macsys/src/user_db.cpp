#include "macsys/user_db.hpp"

namespace macsys {

namespace {

Installable<const UserDb>& slot() {
  static auto* s = new Installable<const UserDb>(&system_user_db);
  return *s;
}

}  // namespace

const UserDb& user_db() { return slot().get(); }

const UserDb* set_user_db(const UserDb* db) { return slot().set(db); }

}  // namespace macsys
