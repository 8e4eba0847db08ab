/*
 * Reads and replaces the current UserDb through one slot tied to system_user_db.
 */
#include "macsys/user_db.hpp"

namespace macsys {

const UserDb& user_db() { return slot_of<const UserDb, &system_user_db>().get(); }

const UserDb* set_user_db(const UserDb* db) {
  return slot_of<const UserDb, &system_user_db>().set(db);
}

}  // namespace macsys
