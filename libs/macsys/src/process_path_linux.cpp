#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

#include "macsys/os_error.hpp"
#include "macsys/process_path.hpp"

namespace macsys {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool same_file(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

class LinuxProcessPaths final : public ProcessPaths {
 public:
  Result<std::string> executable_path(std::int32_t pid) override {
    if (pid <= 0) return std::unexpected(os_error(ESRCH));
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(kProcessPathMax, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : ENOENT));
    buffer.resize(static_cast<std::size_t>(n));

    // Linux marks an executable that was unlinked after exec with " (deleted)";
    // the path it was started from is the text before the mark. A file that really
    // carries the suffix in its name is told apart by being the running image.
    if (buffer.size() > kDeletedSuffix.size() && buffer.ends_with(kDeletedSuffix) &&
        !same_file(buffer.c_str(), link.c_str())) {
      buffer.resize(buffer.size() - kDeletedSuffix.size());
    }
    return buffer;
  }

  Result<FileIdentity> image_identity(std::int32_t pid) override {
    if (pid <= 0) return std::unexpected(os_error(ESRCH));
    // stat follows the exe link to the mapped image itself, even an unlinked one.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
  }

  Result<std::string> name(std::int32_t pid) override {
    if (pid <= 0) return std::unexpected(os_error(ESRCH));
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!in || !std::getline(in, name)) return std::unexpected(os_error(ESRCH));
    return name;
  }
};

}  // namespace

ProcessPaths& system_process_paths() {
  static auto* paths = new LinuxProcessPaths;
  return *paths;
}

ProcessPaths& process_paths() { return slot_of<ProcessPaths, &system_process_paths>().get(); }

ProcessPaths* set_process_paths(ProcessPaths* paths) {
  return slot_of<ProcessPaths, &system_process_paths>().set(paths);
}

}  // namespace macsys
