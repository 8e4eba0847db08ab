#pragma once

// The process's user identity and the user database: who the process runs as, and
// the home directory and account name of a user id. Paths and the start-up line
// read them through `macsys::user_db()`, so tests can stand in a database of their
// own without touching the real one.

#include <cstdint>
#include <string>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

// The error of a user id with no entry.
inline std::unexpected<Error> no_such_user() {
  return make_error(ErrorKind::NotFound, "no such user");
}

// The error of a group name with no entry.
inline std::unexpected<Error> no_such_group() {
  return make_error(ErrorKind::NotFound, "no such group");
}

class UserDb {
 public:
  virtual ~UserDb() = default;

  virtual std::uint32_t real_uid() const = 0;
  virtual std::uint32_t effective_uid() const = 0;
  // The entry's home directory field (possibly empty); NotFound when the user id
  // has no entry, another kind when the lookup failed.
  virtual Result<std::string> home_of(std::uint32_t uid) const = 0;
  // The entry's account name; errors as for home_of.
  virtual Result<std::string> name_of(std::uint32_t uid) const = 0;
  // The group id of the group named `name`; NotFound when no group has that name,
  // another kind when the lookup failed. A database that keeps no groups knows none.
  virtual Result<std::uint32_t> gid_of_group(const std::string& name) const {
    (void)name;
    return no_such_group();
  }
};

// The operating system's database (re-entrant lookups, safe from any thread).
const UserDb& system_user_db();

// The database in force: the system's unless a test installed another.
const UserDb& user_db();

// Installs `db` (not owned; it must outlive its use) as the database in force, or
// the system's again for nullptr. Returns the one installed before. Meant for tests
// that install it before the code under test runs.
const UserDb* set_user_db(const UserDb* db);

// Installs a database for one scope and puts the previous one back at its end.
using ScopedUserDb = ScopedFacility<const UserDb, &set_user_db>;

}  // namespace macsys
