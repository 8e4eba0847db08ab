/*
 * Copies the application out of a disk image, checks what a bundle tree is made of, and backs up a
 * property list. The public functions share no state and do not call each other; each stops at its
 * first failure and returns it. External tools run under time limits, and cleanup is tied to
 * scope: a guard detaches the image, and the backup removes its temporary file on failure. The
 * tree check recurses through directories without following links, and compares a link's resolved
 * target with the framework root handed down to it.
 */
#include "libzandorix/platform/macos/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "macsys/file_write.hpp"
#include "macsys/os_error.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/ascii.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/utf8.hpp"

namespace libzandorix::platform::macos {

namespace {

namespace fs = std::filesystem;
using qem_common::Error;
using qem_common::Result;

constexpr std::string_view kPrefix = "[root-update] ";
constexpr std::string_view kFrameworkSuffix = ".framework";
// Attaching and copying an image of a few hundred MiB takes seconds; these only
// keep a hung tool from holding the update thread for ever.
constexpr std::chrono::milliseconds kMktempTimeout{10'000};
constexpr std::chrono::milliseconds kAttachTimeout{5 * 60'000};
constexpr std::chrono::milliseconds kCopyTimeout{30 * 60'000};
constexpr std::chrono::milliseconds kDetachTimeout{2 * 60'000};
// Copy buffer of the property-list backup, in bytes.
constexpr std::size_t kCopyChunkBytes = 64 * 1024;

using macsys::os_error;

std::string exit_status_text(int status) { return fmt::format("exit status: {}", status); }

// Resolves every link, "." and ".." in the path. The path must exist, so a dangling link ends in
// an error here.
Result<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(os_error(errno));
  return std::string(buf);
}

// True when `inner` is `outer` or below it, by whole path components.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Comparing components rather than characters keeps siblings apart: "/a/bc" starts with the text
  // "/a/b" but is not below it, because "bc" differs from "b". An `inner` that runs out first,
  // such as "/a" against "/a/b", is not within either.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The suffix itself is 10 bytes long, so a bare ".framework" counts too. A name that is not valid
// UTF-8 does not count, and its subtree keeps the root it inherited.
bool names_framework(std::string_view name) {
  return name.size() >= 10 && name.ends_with(kFrameworkSuffix) && qem_common::is_valid_utf8(name);
}

// Adds a separator only where `dir` does not already end in one: "/" and "x" give "/x", "/a" and
// "x" give "/a/x".
std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The entry names of a directory, read whole and closed again before the walk goes
// deeper, so a deep tree never holds a descriptor per level.
Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(os_error(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(os_error(err));
  return names;
}

// Accepts the link at `path` only if its target, fully resolved, lies in `root`. Without a root
// the link is refused unread. The target has to exist, since canonical fails otherwise.
Result<void> check_link(const std::string& path, const std::optional<std::string>& root) {
  if (!root) return qem_common::make_error(fmt::format("{}symlink outside framework: {}", kPrefix, path));
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(os_error(errno));
  // readlink cuts a long target off without an error, so a completely filled buffer is taken as
  // truncated.
  if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(os_error(ENAMETOOLONG));
  const std::string text(buf.data(), static_cast<std::size_t>(n));
  std::string target;
  if (text.starts_with('/')) {
    target = text;
  } else {
    // A relative target counts from the directory that holds the link, not from the working
    // directory of the process.
    std::string parent = fs::path(path).parent_path().string();
    if (parent.empty()) parent = "/";
    target = join(parent, text);
  }
  auto canonical_target = canonical(target);
  if (!canonical_target) return std::unexpected(canonical_target.error());
  // The root is resolved as well; if a directory above it were a link, the resolved target would
  // not share its prefix.
  auto canonical_root = canonical(*root);
  if (!canonical_root) return std::unexpected(canonical_root.error());
  if (!is_within(*canonical_target, *canonical_root))
    return qem_common::make_error(fmt::format("{}symlink in update bundle: {}", kPrefix, path));
  return {};
}

}  // namespace

DmgMountGuard::DmgMountGuard(std::string mount_dir) : mount_dir_(std::move(mount_dir)) {}

DmgMountGuard::DmgMountGuard(DmgMountGuard&& other) noexcept
    : mount_dir_(std::move(other.mount_dir_)) {
  // Emptying the source leaves one owner. Otherwise the moved-from guard would detach the image
  // while the new one still relies on it.
  other.mount_dir_.clear();
}

DmgMountGuard::~DmgMountGuard() {
  // An empty path marks a guard that was moved from and has nothing to undo. Otherwise the detach
  // has to come before the rmdir, because a directory in use as a mount point cannot be removed.
  // Failures of both are ignored, as a destructor has no way to report them.
  if (mount_dir_.empty()) return;
  (void)macsys::run_program(kHdiutilPath, {"detach", mount_dir_, "-force"}, kDetachTimeout);
  ::rmdir(mount_dir_.c_str());
}

// Mounts the image on a fresh directory from mktemp, copies "<app name>.app" from it into
// `dest_dir`, and lets the guard detach the image on return. The copy is not undone when a later
// step fails, so after an error `dest_dir` may hold part of a bundle.
Result<void> copy_app_from_dmg(const std::string& dmg_path, const std::string& dest_dir) {
  auto made = macsys::run_program(kMktempPath, {"-d", kDmgMountTemplate}, kMktempTimeout);
  if (!made) return std::unexpected(made.error());
  if (made->status != 0)
    return qem_common::make_error("Failed to create a private DMG mount directory");
  if (!qem_common::is_valid_utf8(made->out))
    return qem_common::make_error("Invalid DMG mount directory: invalid utf-8 sequence");
  // mktemp ends its output with a newline, which would otherwise become part of the path.
  const std::string mount_dir(qem_common::trim_ascii_space(made->out));
  if (mount_dir.empty())
    return qem_common::make_error("Failed to create a private DMG mount directory");

  auto attached = macsys::run_program(
      kHdiutilPath, {"attach", "-nobrowse", "-mountpoint", mount_dir, dmg_path}, kAttachTimeout);
  if (!attached) return std::unexpected(attached.error());
  if (attached->status != 0) {
    ::rmdir(mount_dir.c_str());
    return qem_common::make_error(fmt::format("Failed to attach DMG image at {}: {}", dmg_path,
                                              exit_status_text(attached->status)));
  }
  // Created only once the attach has succeeded, so that it never detaches an image that was not
  // mounted. From here on every return, good or bad, detaches the image and removes the directory.
  const DmgMountGuard guard(mount_dir);

  const std::string app = qem_common::config::app_name() + ".app";
  const std::string source = join(mount_dir, app);
  const std::string destination = join(dest_dir, app);
  auto copied = macsys::run_program(kDittoPath, {source, destination}, kCopyTimeout);
  if (!copied) return std::unexpected(copied.error());
  if (copied->status != 0) {
    return qem_common::make_error(fmt::format("Failed to copy application from {} to {}: {}",
                                              source, destination,
                                              exit_status_text(copied->status)));
  }
  // A zero exit status alone is not taken as proof; the bundle must also be found under its
  // expected name.
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0)
    return qem_common::make_error("Copy operation failed - destination not found at " + destination);
  return {};
}

// Walks the tree depth first. `framework_root` is the nearest enclosing entry with a framework
// name, or empty outside one, and is what check_link measures a link against. Regular files pass,
// and anything that is not a file, link or directory, such as a socket or device, is refused.
Result<void> check_bundle_tree(const std::string& path,
                               const std::optional<std::string>& framework_root) {
  struct stat st {};
  // lstat examines the entry itself; stat would report a link as whatever it points to and the
  // link check would never run.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return check_link(path, framework_root);
  if (!S_ISDIR(st.st_mode))
    return qem_common::make_error(fmt::format("{}unsupported file in update bundle: {}", kPrefix, path));
  auto names = list_dir(path);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::string child = join(path, name);
    // A framework inside another replaces the outer root for its own subtree. Below "A.framework",
    // a link "Versions/Current" with the text "B" resolves to "A.framework/Versions/B" and passes,
    // while one resolving to a place beside "A.framework" is refused.
    const std::optional<std::string> child_root =
        names_framework(name) ? std::optional<std::string>(child) : framework_root;
    if (auto r = check_bundle_tree(child, child_root); !r) return r;
  }
  return {};
}

// Copies the installed file's bytes and permission bits to `backup_path`, replacing a backup
// already there. A missing source is an error with its own message, not an empty backup.
Result<void> backup_plist(const std::string& installed_path, const std::string& backup_path) {
  struct stat st {};
  if (::lstat(installed_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT)
      return qem_common::make_error(
          fmt::format("{}required installed plist is missing: {}", kPrefix, installed_path));
    return std::unexpected(os_error(err));
  }
  if (!S_ISREG(st.st_mode))
    return qem_common::make_error(
        fmt::format("{}plist is not a regular file: {}", kPrefix, installed_path));

  // Opened without following a link and checked again on the descriptor: the file
  // copied is the regular file examined, even if the path is swapped meanwhile.
  macsys::UniqueFd in(::open(installed_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error(errno));
  struct stat fst {};
  if (::fstat(in.get(), &fst) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(fst.st_mode))
    return qem_common::make_error(
        fmt::format("{}plist is not a regular file: {}", kPrefix, installed_path));

  // Written beside the backup and renamed over it, so the backup is whole or absent.
  std::string tmp = backup_path + ".XXXXXX";
  macsys::UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  // Callers pass a finished Error, so errno has been read before unlink can change it. Every
  // failure after the temporary file exists must go through here, or the file stays behind.
  const auto fail = [&](Error error) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  // mkostemp creates the file for its owner alone; the mode is taken from the opened descriptor,
  // so it belongs to the file being copied.
  if (::fchmod(out.get(), fst.st_mode & 07777) != 0) return fail(os_error(errno));
  std::vector<char> buf(kCopyChunkBytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    if (auto written = macsys::write_all(out.get(), {buf.data(), static_cast<std::size_t>(n)});
        !written)
      return fail(std::move(written.error()));
  }
  // The data is flushed before the rename, so that a crash does not leave the backup's name on
  // contents that never reached the disk.
  if (::fsync(out.get()) != 0) return fail(os_error(errno));
  if (::rename(tmp.c_str(), backup_path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace libzandorix::platform::macos
