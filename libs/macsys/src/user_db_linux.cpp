#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "macsys/user_db.hpp"

namespace macsys {

namespace {

// Buffer for one lookup when the system reports no size.
constexpr std::size_t kDefaultPwBufferBytes = 512;
// An entry larger than this is treated as missing rather than grown without end.
constexpr std::size_t kMaxPwBufferBytes = 1 << 20;

// Runs a re-entrant database call with the system's suggested buffer (`size_name`
// for sysconf), growing it while the entry does not fit. `call(entry, buffer,
// size, &result)` is getpwuid_r or getgrnam_r bound to its key; the found entry
// goes to `take`, a missing one gives `missing`.
template <class Entry, class Call, class Take>
auto lookup_entry(int size_name, Call call, Take take, std::unexpected<Error> (*missing)())
    -> Result<std::invoke_result_t<Take, const Entry&>> {
  long suggested = sysconf(size_name);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : kDefaultPwBufferBytes;
  std::vector<char> buffer(size);
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    int rc = call(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kMaxPwBufferBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return make_error(std::strerror(rc));
    if (result == nullptr) return missing();
    return take(entry);
  }
}

// The passwd entry of `uid`, handed to `take`.
template <class Take>
Result<std::string> lookup(std::uint32_t uid, Take take) {
  return lookup_entry<passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [uid](passwd* e, char* buf, std::size_t len, passwd** out) {
        return getpwuid_r(static_cast<uid_t>(uid), e, buf, len, out);
      },
      take, &no_such_user);
}

Result<std::uint32_t> lookup_group(const std::string& name) {
  return lookup_entry<group>(
      _SC_GETGR_R_SIZE_MAX,
      [&name](group* e, char* buf, std::size_t len, group** out) {
        return getgrnam_r(name.c_str(), e, buf, len, out);
      },
      [](const group& e) { return static_cast<std::uint32_t>(e.gr_gid); }, &no_such_group);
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
