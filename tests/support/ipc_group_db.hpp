#pragma once

// The system's user database, except that the build's IPC group (the group of the
// product's set-group-ID images) has the gid a test chooses: tests then need no
// such group on the host. Installed for its scope.

#include <cstdint>
#include <string>

#include "macsys/user_db.hpp"

namespace test_support {

class IpcGroupDb final : public macsys::UserDb {
 public:
  explicit IpcGroupDb(std::uint32_t gid) : gid_(gid), scoped_(*this) {}

  std::uint32_t real_uid() const override;
  std::uint32_t effective_uid() const override;
  macsys::Result<std::string> home_of(std::uint32_t uid) const override;
  macsys::Result<std::string> name_of(std::uint32_t uid) const override;
  macsys::Result<std::uint32_t> gid_of_group(const std::string& name) const override;

 private:
  std::uint32_t gid_;
  macsys::ScopedUserDb scoped_;
};

}  // namespace test_support
