/*
 * Forwards user queries to the system database and answers one group name itself, with the gid
 * given at construction.
 */
#include "ipc_group_db.hpp"

#include "zandorix/build_settings.hpp"

namespace test_support {

std::uint32_t IpcGroupDb::real_uid() const { return macsys::system_user_db().real_uid(); }
std::uint32_t IpcGroupDb::effective_uid() const {
  return macsys::system_user_db().effective_uid();
}
macsys::Result<std::string> IpcGroupDb::home_of(std::uint32_t uid) const {
  return macsys::system_user_db().home_of(uid);
}
macsys::Result<std::string> IpcGroupDb::name_of(std::uint32_t uid) const {
  return macsys::system_user_db().name_of(uid);
}
macsys::Result<std::uint32_t> IpcGroupDb::gid_of_group(const std::string& name) const {
  // Compared before the system is asked, so the chosen gid wins even where the host has a group of
  // that name.
  if (name == zandorix::build::kIpcGroup) return gid_;
  return macsys::system_user_db().gid_of_group(name);
}

}  // namespace test_support
