#include "qem_common/config/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "config/text_utf8.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kLogTarget = "qem_common::config";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// No record comes near this; a larger file is not one of ours.
constexpr std::size_t kMaxRecordFileBytes = 16 * 1024 * 1024;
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

// Raw bytes of `path`; nothing when it does not exist.
std::expected<std::optional<std::string>, Kind> read_bytes(const std::filesystem::path& path) {
  macsys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(Kind::GeneralLoadError);
  }
  std::string data;
  char buf[kReadChunkBytes];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Kind::ReadConfigurationFileError);
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxRecordFileBytes) {
      return std::unexpected(Kind::ReadConfigurationFileError);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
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

// Keeps the bytes of `target` as "<target>.bad". A failure is logged and returned:
// the file must then not be replaced, or its content would be lost.
std::expected<void, ConfigFileError> copy_aside(const std::filesystem::path& target) {
  auto bytes = read_bytes(target);
  if (bytes && !*bytes) return {};  // gone meanwhile: nothing to keep
  std::filesystem::path copy = target;
  copy += ".bad";
  std::expected<void, ConfigFileError> written =
      bytes ? detail::write_file_atomically(copy, **bytes) : fail(bytes.error());
  if (!written) {
    ZLOG_ERROR(kLogTarget, "Failed to keep a copy of the unreadable configuration file '{}': {}",
               target.string(), written.error().text());
    return written;
  }
  ZLOG_WARN(kLogTarget, "Kept a copy of the unreadable configuration file '{}' as '{}'",
            target.string(), copy.string());
  return {};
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
  } else if (auto document = parse_toml(**text)) {
    return std::move(*document);
  } else {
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

std::expected<void, ConfigFileError> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view text) {
  unsigned __int128 attempt = 0;
  std::filesystem::path temp;
  int raw_fd = -1;
  for (;;) {
    ++attempt;
    temp = temporary_path(target, attempt);
    struct stat st;
    if (::lstat(temp.c_str(), &st) == 0) continue;
    // Exclusive creation: a name that appeared since the check is skipped too, so two
    // writers never share a temporary file. Private from the start: the records hold
    // secrets, and no other user may open the file before its mode is set.
    raw_fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw_fd >= 0) break;
    if (errno == EEXIST) continue;
    return fail(Kind::OpenConfigurationFileError);
  }
  macsys::UniqueFd fd(raw_fd);
  auto give_up = [&](Kind kind) {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return fail(kind);
  };
  // Exactly 0600 whatever the umask took away at creation.
  if (::fchmod(fd.get(), 0600) != 0) return give_up(Kind::SetPermissionsFileError);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(Kind::WriteConfigurationFileError);
    }
    done += static_cast<std::size_t>(n);
  }
  // The new content must be on disk before the name points at it.
  if (::fsync(fd.get()) != 0) return give_up(Kind::WriteConfigurationFileError);
  if (::close(fd.release()) != 0) {
    ::unlink(temp.c_str());
    return fail(Kind::WriteConfigurationFileError);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail(Kind::WriteConfigurationFileError);
  }
  return {};
}

std::expected<void, ConfigFileError> store_document(const std::filesystem::path& target,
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
  if (take_bad_mark(target)) {
    if (auto kept = copy_aside(target); !kept) {
      mark_bad(target);  // the next store tries again before it replaces the file
      return kept;
    }
  }
  return write_file_atomically(target, *text);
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
