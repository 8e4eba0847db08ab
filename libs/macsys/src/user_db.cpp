#include "macsys/user_db.hpp"

#include <atomic>

namespace macsys {

namespace {

std::atomic<const UserDb*>& installed() {
  static auto* db = new std::atomic<const UserDb*>(nullptr);
  return *db;
}

}  // namespace

const UserDb& user_db() {
  const UserDb* db = installed().load(std::memory_order_acquire);
  return db ? *db : system_user_db();
}

const UserDb* set_user_db(const UserDb* db) {
  return installed().exchange(db, std::memory_order_acq_rel);
}

}  // namespace macsys
