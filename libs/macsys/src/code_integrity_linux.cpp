#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <optional>
#include <cstring>
#include <string_view>

#include "macsys/code_integrity.hpp"
#include "macsys/os_error.hpp"
#include "macsys/unique_fd.hpp"

namespace macsys {

namespace {

// Largest /proc status or maps text read, in bytes: a process with more mappings
// than fit is refused rather than half inspected.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;
constexpr std::size_t kMaxMapsBytes = 4 * 1024 * 1024;

// The whole of a small /proc file, read without following links and without
// blocking; nothing (with errno set) when it cannot be read or is too long.
std::optional<std::string> read_proc_file(int dir_fd, const char* name, std::size_t limit) {
  const int raw = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  UniqueFd file(raw);
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      errno = E2BIG;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// The TracerPid of one status text; nothing when the field is missing.
std::optional<long> tracer_pid(std::string_view status) {
  constexpr std::string_view kField = "\nTracerPid:";
  const auto at = status.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kField.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  long value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return value;
}

// Every thread of the process: a tracer may attach to any one of them.
std::expected<void, std::string> check_not_traced(int proc_fd) {
  const int raw = ::openat(proc_fd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected("cannot list its threads: " + os_error_text(errno));
  DIR* tasks = ::fdopendir(raw);
  if (tasks == nullptr) {
    const int err = errno;
    ::close(raw);
    return std::unexpected("cannot list its threads: " + os_error_text(err));
  }
  std::expected<void, std::string> result;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string status_name = std::string(entry->d_name) + "/status";
    auto status = read_proc_file(::dirfd(tasks), status_name.c_str(), kMaxStatusBytes);
    if (!status) {
      if (errno == ENOENT) continue;  // the thread ended meanwhile
      result = std::unexpected("cannot read its thread status: " + os_error_text(errno));
      break;
    }
    const auto tracer = tracer_pid(*status);
    if (!tracer) {
      result = std::unexpected(std::string("its thread status has no TracerPid"));
      break;
    }
    if (*tracer != 0) {
      result = std::unexpected(fmt::format("it is being traced (thread {}, tracer pid {})",
                                           entry->d_name, *tracer));
      break;
    }
  }
  ::closedir(tasks);
  return result;
}

// One line of /proc/PID/maps: "start-end perms offset dev inode   path".
struct Mapping {
  std::string_view range;
  std::string_view perms;
  std::string_view inode;
  std::string_view path;
};

std::optional<Mapping> parse_mapping(std::string_view line) {
  Mapping m;
  std::string_view* fields[] = {&m.range, &m.perms, nullptr, nullptr, &m.inode};
  for (auto* field : fields) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (field) *field = line.substr(0, space);
    line.remove_prefix(space);
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  m.path = line;
  return m;
}

// Every executable file mapping must come from a file that only root can change.
// The file is looked at through map_files, which names the mapped file itself, not
// whatever now lies at its path.
std::expected<void, std::string> check_code_files(int proc_fd) {
  auto maps = read_proc_file(proc_fd, "maps", kMaxMapsBytes);
  if (!maps) return std::unexpected("cannot read its memory map: " + os_error_text(errno));
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty()) continue;
    const auto m = parse_mapping(line);
    if (!m || m->perms.size() < 3) return std::unexpected("its memory map cannot be read");
    if (m->perms[2] != 'x' || m->inode == "0") continue;  // not code, or not a file
    const std::string link = "map_files/" + std::string(m->range);
    struct stat st {};
    if (::fstatat(proc_fd, link.c_str(), &st, 0) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;  // unmapped meanwhile
      return std::unexpected(
          fmt::format("cannot inspect its code file '{}': {}", m->path, os_error_text(err)));
    }
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::unexpected(fmt::format(
          "it runs code from a file not protected as installed: '{}' (owner {}, mode {:o})",
          m->path, st.st_uid, st.st_mode & 07777));
    }
  }
  return {};
}

class LinuxCodeIntegrity final : public CodeIntegrity {
 public:
  Result<void> check(std::int32_t pid) const override {
    auto checked = check_process(pid);
    if (!checked) return make_error(ErrorKind::PermissionDenied, std::move(checked.error()));
    return {};
  }

 private:
  static std::expected<void, std::string> check_process(std::int32_t pid) {
    if (pid <= 0) return std::unexpected(fmt::format("no process {}", pid));
    const std::string dir = "/proc/" + std::to_string(pid);
    const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return std::unexpected("cannot inspect it: " + os_error_text(errno));
    UniqueFd proc(raw);
    if (auto traced = check_not_traced(proc.get()); !traced) return traced;
    return check_code_files(proc.get());
  }
};

}  // namespace

const CodeIntegrity& system_code_integrity() {
  static auto* check = new LinuxCodeIntegrity;
  return *check;
}

}  // namespace macsys
