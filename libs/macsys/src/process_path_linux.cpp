#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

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

}  // namespace

std::optional<std::string> process_executable_path(std::int32_t pid, int* error) {
  if (pid <= 0) {
    if (error) *error = ESRCH;
    return std::nullopt;
  }
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(kProcessPathMax, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0) {
    if (error) *error = n < 0 ? errno : ENOENT;
    return std::nullopt;
  }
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

std::optional<FileIdentity> process_image_identity(std::int32_t pid, int* error) {
  if (pid <= 0) {
    if (error) *error = ESRCH;
    return std::nullopt;
  }
  // stat follows the exe link to the mapped image itself, even an unlinked one.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string> process_name(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

}  // namespace macsys
