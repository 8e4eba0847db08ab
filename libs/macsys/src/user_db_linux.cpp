#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "macsys/user_db.hpp"

namespace macsys {

namespace {

// Buffer for one lookup when the system reports no size.
constexpr std::size_t kDefaultPwBufferBytes = 512;
// An entry larger than this is treated as missing rather than grown without end.
constexpr std::size_t kMaxPwBufferBytes = 1 << 20;

// Runs getpwuid_r with the system's suggested buffer, growing it while the entry
// does not fit, and hands the entry to `take`.
template <class Take>
Result<std::string> lookup(std::uint32_t uid, Take take) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : kDefaultPwBufferBytes;
  std::vector<char> buffer(size);
  for (;;) {
    struct passwd entry {};
    struct passwd* result = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kMaxPwBufferBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return make_error(std::strerror(rc));
    if (result == nullptr) return no_such_user();
    return take(entry);
  }
}

Result<std::uint32_t> lookup_group(const std::string& name) {
  long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : kDefaultPwBufferBytes;
  std::vector<char> buffer(size);
  for (;;) {
    struct group entry {};
    struct group* result = nullptr;
    int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kMaxPwBufferBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return make_error(std::strerror(rc));
    if (result == nullptr) return no_such_group();
    return static_cast<std::uint32_t>(entry.gr_gid);
  }
}

class SystemUserDb final : public UserDb {
 public:
  std::uint32_t real_uid() const override { return getuid(); }
  std::uint32_t effective_uid() const override { return geteuid(); }

  Result<std::string> home_of(std::uint32_t uid) const override {
    return lookup(uid, [](const passwd& e) { return std::string(e.pw_dir ? e.pw_dir : ""); });
  }

  Result<std::string> name_of(std::uint32_t uid) const override {
    return lookup(uid, [](const passwd& e) { return std::string(e.pw_name ? e.pw_name : ""); });
  }

  Result<std::uint32_t> gid_of_group(const std::string& name) const override {
    return lookup_group(name);
  }
};

}  // namespace

const UserDb& system_user_db() {
  static auto* db = new SystemUserDb;
  return *db;
}

}  // namespace macsys
