/*
 * Prepares the directory that holds IPC sockets, clears old entries out of it, and reads and
 * writes pid files. The directory may lie where other users can write, so the code opens things
 * without following links, checks what it got through the descriptor, and only then changes it.
 * secure_parent_dir opens or creates the directory, repairs owner and mode, and finally compares
 * path and descriptor; remove_parent_entry_by_fd works relative to such a descriptor. The postfix
 * of a channel decides whether other users may reach it. Errno is saved at once wherever later
 * calls could overwrite it.
 */
#include "libzandorix/ipc/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "macsys/file_write.hpp"
#include "macsys/os_error.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::ipc::ipc_fs {

using macsys::os_error_debug;
using macsys::os_error_kind;
using macsys::os_error_text;

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc::ipc_fs";

// With these flags a link or a file as the last part of the path makes open fail with ELOOP or
// ENOTDIR. Links in earlier parts of the path are still followed.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK matters when the path is a FIFO: a plain open for reading would wait until somebody
// writes. This way it returns and the check for a regular file can reject it.
constexpr int kPidReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kPidWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kPidFileMode = 0600;

// c_str() ends at the first NUL for system calls, so a name of "a", NUL, "b" would act on "a"
// instead.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Deepest directory tree remove_tree_at takes apart, in levels (one descriptor
// each).
constexpr int kMaxRemoveDepth = 32;

// Removes the directory `name` of `dir_fd` with everything in it, relative to
// descriptors opened without following links: a link inside is removed as a link.
// Returns the errno of the first failure, or 0.
int remove_tree_at(int dir_fd, const char* name, int depth) {
  // The first call passes 0, so depths 0 to 32 are entered and 33 gives ELOOP. This bounds both
  // the recursion and the descriptors held open, since each level keeps its own until its children
  // are gone.
  if (depth > kMaxRemoveDepth) return ELOOP;
  const int raw = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return errno;
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    // After a failed fdopendir the descriptor is still ours to close. On success the DIR owns it
    // and closedir closes it, so raw must not be closed there.
    const int err = errno;
    ::close(raw);
    return err;
  }
  int result = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since readdir is as good as removed, so the walk goes on.
      if (errno == ENOENT) continue;
      result = errno;
      break;
    }
    // A directory is taken apart by recursion and anything else is unlinked by name. An entry that
    // is already gone counts as success here too; otherwise err is the errno of the unlink.
    const int err = S_ISDIR(st.st_mode) ? remove_tree_at(::dirfd(dir), entry->d_name, depth + 1)
                    : ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0 || errno == ENOENT
                        ? 0
                        : errno;
    if (err != 0) {
      result = err;
      break;
    }
  }
  ::closedir(dir);
  if (result != 0) return result;
  // The directory itself goes last because AT_REMOVEDIR works only on an empty one. After a
  // failure inside, it is left standing with what remains.
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Root's answer to a non-directory (a link, a file) planted where the socket
// directory belongs: it goes, as a link or file, never followed, so the directory
// can be created in its place. True when something was removed.
bool remove_planted_non_directory(std::string_view postfix, const std::string& parent) {
  // "/tmp/x" splits into "/tmp" and "x", while a bare "x" has no parent part and uses ".". A path
  // with a slash at the end has an empty filename and is left alone.
  const std::filesystem::path path(parent);
  const std::string name = path.filename().string();
  std::string above = path.parent_path().string();
  if (name.empty() || name == "." || name == "..") return false;
  if (above.empty()) above = ".";
  // O_NOFOLLOW is left out here on purpose of the path: /tmp is itself a link on macOS and has to
  // be followed. Only the last name is handled without following.
  const int raw = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return false;
  macsys::UniqueFd dir(raw);
  struct stat st {};
  // A real directory is kept, since secure_parent_dir can repair it. The unlink below uses no
  // AT_REMOVEDIR, so it can't remove a directory that appears in the meantime either.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    return false;
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return false;
  ZLOG_WARN(kLogTarget,
            "Removed a non-directory entry in place of the ipc parent dir: postfix={}, parent={}, "
            "owner={}",
            postfix, parent, st.st_uid);
  return true;
}

}  // namespace

// "_service" must match in full, while "_uinput_" is a prefix. An empty postfix is not service
// scoped and gets the private modes below.
bool is_service_scoped(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

// 0711 lets other users pass through to a socket whose name they know but not list the directory;
// 0700 keeps them out.
unsigned directory_mode(std::string_view postfix) {
  return is_service_scoped(postfix) ? 0711 : 0700;
}

// Connecting to a socket needs write permission on it, so shared channels grant that to everyone.
// The directory mode has to allow passage as well.
unsigned socket_mode(std::string_view postfix) { return is_service_scoped(postfix) ? 0666 : 0600; }

// Device and inode together identify a file, so equal pairs mean that the path still names the
// opened directory. lstat is used so that a link put in its place is compared as a link and
// doesn't match.
qem_common::Result<void> verify_parent_unmoved(int dir_fd, std::string_view postfix,
                                               const std::string& parent) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(dir_fd, &by_fd) != 0 || ::lstat(parent.c_str(), &by_path) != 0) {
    const int err = errno;
    return qem_common::make_error(
        os_error_kind(err),
        fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, parent,
                    os_error_text(err)));
  }
  if (by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) {
    return qem_common::make_error(
        qem_common::ErrorKind::PermissionDenied,
        fmt::format("ipc parent dir was replaced while being secured: postfix={}, parent={}",
                    postfix, parent));
  }
  return {};
}

// On success the path names a directory owned by the effective user with the wanted mode. The
// returned DirRepair says which of owner and mode had to be changed, which lets the caller decide
// whether old contents need clearing.
qem_common::Result<DirRepair> secure_parent_dir(std::string_view postfix,
                                                const std::string& parent) {
  const unsigned wanted_mode = directory_mode(postfix);
  auto open_failure = [&](int err) {
    return qem_common::make_error(
        os_error_kind(err), fmt::format("failed to open ipc parent dir (no-follow): postfix={}, "
                                        "parent={}, err={}",
                                        postfix, parent, os_error_text(err)));
  };

  int raw = ::open(parent.c_str(), kDirOpenFlags);
  if (raw < 0) {
    int err = errno;
    // Any local user can plant a link or a file under the directory's name in
    // /tmp; refusing to start would only make launchd restart the service for ever.
    if ((err == ELOOP || err == ENOTDIR) && ::geteuid() == 0 && is_service_scoped(postfix) &&
        remove_planted_non_directory(postfix, parent)) {
      // With the planted entry gone, the case is the same as a missing directory and continues
      // with mkdir.
      err = ENOENT;
    }
    if (err != ENOENT) return open_failure(err);
    // EEXIST means someone else made the entry first. That is accepted because the open and the
    // checks below judge whatever is there now.
    if (::mkdir(parent.c_str(), wanted_mode) != 0 && errno != EEXIST) {
      const int mkdir_err = errno;
      return qem_common::make_error(
          os_error_kind(mkdir_err),
          fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}", postfix,
                      parent, os_error_text(mkdir_err)));
    }
    raw = ::open(parent.c_str(), kDirOpenFlags);
    if (raw < 0) return open_failure(errno);
  }
  // From here on the directory is checked and changed through its descriptor, so a swap of the
  // path can't redirect fchown or fchmod to something else.
  macsys::UniqueFd dir(raw);

  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    const int err = errno;
    return qem_common::make_error(
        os_error_kind(err),
        fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, parent,
                    os_error_text(err)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return qem_common::make_error(
        qem_common::ErrorKind::Other,
        fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent));
  }

  DirRepair repair;
  const uid_t euid = ::geteuid();
  if (euid == 0 && st.st_uid != 0 && is_service_scoped(postfix)) {
    // A root service reclaims its shared directory; whatever the previous owner
    // left in it is scrubbed by the caller because the directory counts as changed.
    const int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
    // The group argument of -1 leaves the group as it is.
    if (rc != 0) {
      const int err = errno;
      // This is only logged because st still shows the old owner, so the owner check below refuses
      // the directory.
      ZLOG_WARN(kLogTarget,
                "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, "
                "err={}",
                parent, postfix, euid, rc, os_error_debug(err));
    } else {
      struct stat again {};
      // st is read again because the checks below must see the new owner, and a change of owner
      // may also clear mode bits. repair.owner is set only once this has been confirmed.
      if (::fstat(dir.get(), &again) == 0) {
        st = again;
        repair.owner = true;
      }
    }
  }

  if (st.st_uid != euid) {
    return qem_common::make_error(
        qem_common::ErrorKind::PermissionDenied,
        fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix,
                    euid, st.st_uid, parent));
  }

  // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so 01711 differs from
  // 0711 and is reset. A new directory can also end up here: with a umask of 077, mkdir turns 0711
  // into 0700, and the repair is then reported.
  if ((st.st_mode & 07777) != wanted_mode) {
    if (::fchmod(dir.get(), wanted_mode) != 0) {
      const int err = errno;
      return qem_common::make_error(
          os_error_kind(err),
          fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix,
                      parent, os_error_text(err)));
    }
    repair.mode = true;
  }
  if (auto unmoved = verify_parent_unmoved(dir.get(), postfix, parent); !unmoved) {
    return std::unexpected(unmoved.error());
  }
  return repair;
}

// Every failure gives nullopt, so a caller can't tell a missing file from a malformed one. The
// content must be one decimal number other than 0, with optional blanks around it and one optional
// plus sign.
std::optional<std::uint32_t> read_pid_file(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  const int raw = ::open(path.c_str(), kPidReadFlags);
  if (raw < 0) return std::nullopt;
  macsys::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  char buffer[kPidFileReadMax];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n < 1) return std::nullopt;

  std::string_view text(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  // For " 42" with a newline, first is 1 and the last non-blank is 2, so the length is 2 - 1 + 1 =
  // 2.
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  // from_chars takes no plus sign, so one is removed by hand. What is left must not start with a
  // sign: "+7" is read as 7, while "++7", "+-7" and a lone "+" are refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;

  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The ec check catches text without digits and values too large for 32 bits, such as 4294967296.
  // The end check refuses leftovers as in "12a".
  if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// The old content is cut off only after file type, link count and owner have been checked, so a
// refused file keeps its content.
qem_common::Result<void> write_pid_file(const std::string& path, std::uint32_t pid,
                                        std::uint32_t expected_uid) {
  using qem_common::make_error;
  if (has_nul(path)) {
    return make_error(
        qem_common::ErrorKind::InvalidInput,
        fmt::format("invalid pid file path '{}': {}", path, "path must not contain NUL bytes"));
  }
  // No O_TRUNC at open: a file that turns out not to be ours is left intact.
  const int raw = ::open(path.c_str(), kPidWriteFlags, kPidFileMode);
  if (raw < 0) {
    const int err = errno;
    return make_error(
        os_error_kind(err),
        fmt::format("failed to open pid file with no-follow '{}': {}", path, os_error_text(err)));
  }
  macsys::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    return make_error(os_error_kind(err),
                      fmt::format("failed to stat pid file '{}': {}", path, os_error_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    return make_error(fmt::format("pid file path is not a regular file: '{}'", path));
  }
  // A count of 0 is caught as well: the name was removed after the open, so a pid written there
  // would be lost.
  if (st.st_nlink != 1) {
    // A hard link to some other file: writing would truncate that file. The link
    // goes (its target stays untouched) and the pid file is made anew.
    file.reset();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return make_error(os_error_kind(err), fmt::format("failed to remove linked pid file '{}': {}",
                                                        path, os_error_text(err)));
    }
    // O_EXCL makes the open fail if the name has been taken again since the unlink, so the
    // descriptor belongs to a file made here.
    const int fresh = ::open(path.c_str(), kPidWriteFlags | O_EXCL, kPidFileMode);
    if (fresh < 0) {
      const int err = errno;
      return make_error(
          os_error_kind(err),
          fmt::format("failed to open pid file with no-follow '{}': {}", path, os_error_text(err)));
    }
    file.reset(fresh);
    // st still describes the linked file, and the owner check below has to look at the new one.
    if (::fstat(file.get(), &st) != 0) {
      const int err = errno;
      return make_error(os_error_kind(err),
                        fmt::format("failed to stat pid file '{}': {}", path, os_error_text(err)));
    }
  }
  if (st.st_uid != expected_uid) {
    return make_error(qem_common::ErrorKind::PermissionDenied,
                      fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'",
                                  expected_uid, st.st_uid, path));
  }
  // The mode given to open applies only to a file it creates, and the umask may reduce it. This
  // brings an existing 0644 file to 0600 before the pid is written.
  if (::fchmod(file.get(), kPidFileMode) != 0) {
    const int err = errno;
    return make_error(os_error_kind(err),
                      fmt::format("failed to chmod pid file '{}': {}", path, os_error_text(err)));
  }
  // Without this, writing "42" over "12345" would leave "42345". The descriptor is still at offset
  // 0, so no seek is needed.
  if (::ftruncate(file.get(), 0) != 0) {
    const int err = errno;
    return make_error(os_error_kind(err), fmt::format("failed to truncate pid file '{}': {}", path,
                                                      os_error_text(err)));
  }
  const std::string digits = std::to_string(pid);
  if (auto written = macsys::write_all(file.get(), digits); !written) {
    return std::unexpected(
        written.error().context(fmt::format("failed to write pid file '{}': ", path)));
  }
  return {};
}

// An entry that is already gone counts as success, at the stat as well as at the unlink, so
// callers can clear a name without testing for it first.
qem_common::Result<void> remove_parent_entry_by_fd(int dir_fd, const std::string& parent,
                                                   std::string_view name) {
  using qem_common::make_error;
  // A slash would let the name reach beyond the direct entries of dir_fd.
  if (name.find('/') != std::string_view::npos) {
    return make_error(
        qem_common::ErrorKind::InvalidInput,
        fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", parent,
                    name));
  }
  if (has_nul(name)) {
    return make_error(qem_common::ErrorKind::InvalidInput,
                      fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}",
                                  parent, name, "name must not contain NUL bytes"));
  }
  if (name.empty()) return {};
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return make_error(os_error_kind(err),
                      fmt::format("failed to stat preexisting ipc parent dir entry by fd: "
                                  "parent={}, entry={}, err={}",
                                  parent, name, os_error_text(err)));
  }
  // unlinkat removes a directory only with AT_REMOVEDIR and other entries only without it. The
  // type comes from a stat that doesn't follow links, so a link to a directory is unlinked as a
  // link.
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_fd, entry.c_str(), flags) != 0) {
    int err = errno;
    if (err == ENOENT) return {};
    // A directory with contents under the socket's name would keep the bind from
    // ever succeeding; root takes it apart.
    if (S_ISDIR(st.st_mode) && (err == ENOTEMPTY || err == EEXIST) && ::geteuid() == 0 &&
        st.st_uid != 0) {
      // This runs only for root and for a directory that belongs to another user; a filled
      // directory owned by root is reported as an error. The result replaces err, so the message
      // below names the cause inside the tree instead of "not empty".
      err = remove_tree_at(dir_fd, entry.c_str(), 0);
      if (err == 0) return {};
    }
    return make_error(os_error_kind(err),
                      fmt::format("failed to remove preexisting ipc parent dir entry by fd: "
                                  "parent={}, entry={}, err={}",
                                  parent, name, os_error_text(err)));
  }
  return {};
}

}  // namespace libzandorix::ipc::ipc_fs
