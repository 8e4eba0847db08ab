#include "qem_common/config/record_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "macsys/file_write.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kLogTarget = "qem_common::config";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunkBytes = 64 * 1024;

using Kind = ConfigFileError::Kind;

std::unexpected<ConfigFileError> fail(Kind kind, std::string message = {}) {
  return std::unexpected(ConfigFileError{kind, std::move(message)});
}

// Files found unusable by a load, copied aside before the next store replaces them.
struct BadFiles {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

BadFiles& bad_files() {
  static auto* b = new BadFiles;
  return *b;
}

void mark_bad(const std::filesystem::path& path) {
  auto& b = bad_files();
  std::lock_guard lock(b.mutex);
  b.paths.insert(path);
}

bool take_bad_mark(const std::filesystem::path& path) {
  auto& b = bad_files();
  std::lock_guard lock(b.mutex);
  return b.paths.erase(path) > 0;
}

// Raw bytes of `path`; nothing when it does not exist. Only a regular file is
// read: a link is not followed, and a FIFO or device neither blocks the caller nor
// is read. The whole file is read into one block of its size.
std::expected<std::optional<std::string>, Kind> read_bytes(const std::filesystem::path& path) {
  macsys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(Kind::GeneralLoadError);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Kind::GeneralLoadError);
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordFileBytes) {
    return std::unexpected(Kind::ReadConfigurationFileError);
  }
  // One byte more than the size, so a file that grew meanwhile is seen.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (data.size() > kMaxRecordFileBytes) return std::unexpected(Kind::ReadConfigurationFileError);
      data.resize(std::min(data.size() + kReadChunkBytes, kMaxRecordFileBytes + 1));
    }
    ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Kind::ReadConfigurationFileError);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

// The pid that a temporary name of `target` carries, or nothing when `name` is
// not one of its temporary names (<stem>.<pid>_ThreadId(<n>)_<stamp>).
std::optional<pid_t> temporary_name_pid(const std::filesystem::path& target,
                                        std::string_view name) {
  std::string stem = target.filename().string();
  const std::size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot > 0) stem.resize(dot);
  stem.push_back('.');
  if (!name.starts_with(stem)) return std::nullopt;
  name.remove_prefix(stem.size());
  const auto digits = [&name](std::size_t max) -> std::optional<std::uint64_t> {
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') {
      if (n == max) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(name[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    name.remove_prefix(n);
    return v;
  };
  const auto pid = digits(10);
  if (!pid || !name.starts_with("_ThreadId(")) return std::nullopt;
  name.remove_prefix(std::string_view("_ThreadId(").size());
  if (!digits(20) || !name.starts_with(")_")) return std::nullopt;
  name.remove_prefix(2);
  if (!digits(40) || !name.empty()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Temporary files of `target` left by writers that died before their rename: ours
// (the same pid, from an earlier process, as no store of this record is under
// way yet) and those of processes that are gone. Only regular files of our own
// user are removed; a live writer's file is left alone.
void remove_stale_temporaries(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::directory_iterator it(target.parent_path(), ec);
  if (ec) return;
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& entry = it->path();
    auto pid = temporary_name_pid(target, entry.filename().string());
    if (!pid) continue;
    if (*pid != self && *pid > 0 && (::kill(*pid, 0) == 0 || errno == EPERM)) continue;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  if (removed > 0) {
    ZLOG_INFO(kLogTarget, "Removed {} stale temporary files of '{}'", removed, target.string());
  }
}

// Runs the clean-up once per record path and process, before its first store.
void clean_before_first_store(const std::filesystem::path& target) {
  static auto* mutex = new std::mutex;
  static auto* done = new std::set<std::filesystem::path>;
  std::lock_guard lock(*mutex);
  if (!done->insert(target).second) return;
  remove_stale_temporaries(target);
}

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1);
  return mine;
}

std::string to_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {out.rbegin(), out.rend()};
}

// <stem>.<pid>_ThreadId(<n>)_<stamp> beside the target.
std::filesystem::path temporary_path(const std::filesystem::path& target,
                                     unsigned __int128 attempt) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string stamp =
      nanos >= 0 ? std::to_string(nanos) : to_decimal(attempt);  // clock before 1970
  const std::string extension =
      std::to_string(::getpid()) + "_ThreadId(" + std::to_string(thread_number()) + ")_" + stamp;
  std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    name.resize(dot + 1);
  } else {
    name.push_back('.');
  }
  name += extension;
  return target.parent_path() / name;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::filesystem::path bad_path(const std::filesystem::path& target) {
  std::filesystem::path copy = target;
  copy += ".bad";
  return copy;
}

// Moves whatever is at `target` to "<target>.bad" (replacing an older one; a
// link is moved, never followed).
bool move_aside(const std::filesystem::path& target) {
  const std::filesystem::path aside = bad_path(target);
  if (::rename(target.c_str(), aside.c_str()) == 0) return true;
  if (errno == ENOENT) return true;  // gone meanwhile
  // An older copy that is no folder may stand in the way of a folder moved aside.
  struct stat st;
  if (::lstat(aside.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::unlink(aside.c_str()) != 0) return false;
  return ::rename(target.c_str(), aside.c_str()) == 0 || errno == ENOENT;
}

// Keeps the bytes of `target` as "<target>.bad": a copy when it can be read, else
// the file itself moved aside. When neither works the failure is logged and
// returned: the file must then not be replaced, or its content would be lost.
std::expected<void, ConfigFileError> keep_aside(const std::filesystem::path& target) {
  const std::filesystem::path aside = bad_path(target);
  auto bytes = read_bytes(target);
  if (bytes && !*bytes) return {};  // gone meanwhile: nothing to keep
  const bool kept = bytes && detail::write_file_atomically(aside, **bytes).has_value();
  if (bytes && *bytes) wipe(**bytes);
  if (kept) {
    ZLOG_WARN(kLogTarget, "Kept a copy of the unreadable configuration file '{}' as '{}'",
              target.string(), aside.string());
    return {};
  }
  if (move_aside(target)) {
    ZLOG_WARN(kLogTarget, "Moved the unreadable configuration file '{}' to '{}'", target.string(),
              aside.string());
    return {};
  }
  ZLOG_ERROR(kLogTarget, "Failed to keep a copy of the unreadable configuration file '{}': {}",
             target.string(), ConfigFileError{Kind::WriteConfigurationFileError, {}}.text());
  return fail(Kind::WriteConfigurationFileError);
}

// A link, folder, FIFO or device at the record path is not ours to write through
// or into: it is moved aside before the new file takes its name.
std::expected<void, ConfigFileError> clear_foreign_entry(const std::filesystem::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (move_aside(target)) {
    ZLOG_WARN(kLogTarget, "Moved the unreadable configuration file '{}' to '{}'", target.string(),
              bad_path(target).string());
    return {};
  }
  ZLOG_ERROR(kLogTarget, "Failed to keep a copy of the unreadable configuration file '{}': {}",
             target.string(), ConfigFileError{Kind::WriteConfigurationFileError, {}}.text());
  return fail(Kind::WriteConfigurationFileError);
}

}  // namespace

std::string ConfigFileError::text() const {
  switch (kind) {
    case Kind::BadTomlData:
      return "Bad TOML data";
    case Kind::DirectoryCreationFailed:
      return "Failed to create directory";
    case Kind::GeneralLoadError:
      return "Failed to load configuration file";
    case Kind::BadConfigDirectory:
      return "Bad configuration directory: " + message;
    case Kind::SerializeTomlError:
      return "Failed to serialize configuration data into TOML";
    case Kind::WriteConfigurationFileError:
      return "Failed to write configuration file";
    case Kind::ReadConfigurationFileError:
      return "Failed to read configuration file";
    case Kind::OpenConfigurationFileError:
      return "Failed to open configuration file";
    case Kind::SetPermissionsFileError:
      return "Failed to set configuration file permissions";
  }
  return "Failed to load configuration file";
}

std::filesystem::path record_file_path(std::string_view suffix) { return paths::file_path(suffix); }

namespace detail {

std::expected<std::optional<std::string>, ConfigFileError> read_record_text(
    const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::nullopt;
  std::string& text = **bytes;
  if (!json::is_valid_utf8(text)) return fail(Kind::ReadConfigurationFileError);
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return std::move(*bytes);
}

std::optional<TomlTable> load_document(const std::filesystem::path& path) {
  auto text = read_record_text(path);
  std::optional<ConfigFileError> error;
  if (!text) {
    error = text.error();
  } else if (!*text) {
    return std::nullopt;  // missing: defaults, silently
  } else if ((*text)->starts_with(kByteOrderMark)) {
    // Only one mark is ours to drop; the TOML reader would skip a second one too.
    error = ConfigFileError{Kind::BadTomlData, {}};
  } else {
    auto document = parse_toml(**text);
    // The text may hold the key pair and sealed secrets.
    wipe(**text);
    if (document) return std::move(*document);
    error = ConfigFileError{Kind::BadTomlData, {}};
  }
  ZLOG_ERROR(kLogTarget, "Failed to load config '{}': {}", path.string(), error->text());
  mark_bad(path);
  return std::nullopt;
}

void reject_document(const std::filesystem::path& path) {
  ZLOG_ERROR(kLogTarget, "Failed to load config '{}': {}", path.string(),
             ConfigFileError{Kind::BadTomlData, {}}.text());
  mark_bad(path);
}

std::expected<FileStamp, ConfigFileError> write_file_atomically(
    const std::filesystem::path& target, std::string_view text) {
  unsigned __int128 attempt = 0;
  for (;;) {
    ++attempt;
    const std::filesystem::path temp = temporary_path(target, attempt);
    struct stat st;
    if (::lstat(temp.c_str(), &st) == 0) continue;
    // Exclusive creation: a name that appeared since the check is skipped too, so two
    // writers never share a temporary file. Private from the start: the records hold
    // secrets, and no other user may open the file before its mode is set.
    auto written = macsys::write_file_atomically(target, temp, text, 0600);
    if (written) return stamp_of(*written);
    switch (written.error().step) {
      case macsys::AtomicWriteStep::Create:
        if (written.error().error.kind == macsys::ErrorKind::AlreadyExists) continue;
        return fail(Kind::OpenConfigurationFileError);
      case macsys::AtomicWriteStep::SetMode:
        return fail(Kind::SetPermissionsFileError);
      case macsys::AtomicWriteStep::Write:
      case macsys::AtomicWriteStep::Replace:
        return fail(Kind::WriteConfigurationFileError);
    }
  }
}

std::expected<FileStamp, ConfigFileError> store_document(const std::filesystem::path& target,
                                                         const TomlTable& document) {
  if (target.empty() || target == target.root_path()) {
    return fail(Kind::BadConfigDirectory, target.string() + " is a root or prefix");
  }
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Kind::DirectoryCreationFailed);
  }
  auto text = write_pretty_toml(document);
  if (!text) return fail(Kind::SerializeTomlError);
  // Never write what the next load would refuse: the previous file stays.
  if (text->size() > kMaxRecordFileBytes) {
    wipe(*text);
    return fail(Kind::SerializeTomlError);
  }
  clean_before_first_store(target);
  std::expected<void, ConfigFileError> cleared;
  if (take_bad_mark(target)) {
    cleared = keep_aside(target);
    if (!cleared) mark_bad(target);  // the next store tries again before it replaces the file
  } else {
    cleared = clear_foreign_entry(target);
  }
  if (!cleared) {
    wipe(*text);
    return std::unexpected(cleared.error());
  }
  auto written = write_file_atomically(target, *text);
  // The text may hold the sealed secrets and the key pair.
  wipe(*text);
  return written;
}

std::optional<FileStamp> stamp_of_path(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

std::expected<void, ConfigFileError> report_store(std::string_view suffix,
                                                  std::expected<void, ConfigFileError> result) {
  if (!result) {
    ZLOG_ERROR(kLogTarget, "Failed to store {} config: {}", suffix, result.error().text());
  }
  return result;
}

}  // namespace detail
}  // namespace qem_common::config
