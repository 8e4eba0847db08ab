#pragma once

// Staging of a downloaded update: the application bundle copied out of its disk
// image into the update's private directory, the walk that decides whether the
// copied tree may be installed, and the backup of an installed launchd property
// list. Plain blocking calls for the update thread; nothing here logs, every
// failure is returned with its text.

#include <optional>
#include <string>

#include "qem_common/error.hpp"

namespace libzandorix::platform::macos {

inline constexpr const char* kMktempPath = "/usr/bin/mktemp";
inline constexpr const char* kHdiutilPath = "/usr/bin/hdiutil";
inline constexpr const char* kDittoPath = "/usr/bin/ditto";
inline constexpr const char* kDmgMountTemplate = "/tmp/.zandorixmount-XXXXXX";

// Owns an attached image's mount directory: its end detaches the image
// ("hdiutil detach DIR -force", outcome ignored) and removes the (then empty)
// directory. Move-only; a moved-from guard does nothing.
class DmgMountGuard {
 public:
  explicit DmgMountGuard(std::string mount_dir);
  ~DmgMountGuard();
  DmgMountGuard(DmgMountGuard&& other) noexcept;
  DmgMountGuard& operator=(DmgMountGuard&&) = delete;
  DmgMountGuard(const DmgMountGuard&) = delete;
  DmgMountGuard& operator=(const DmgMountGuard&) = delete;

  const std::string& mount_dir() const { return mount_dir_; }

 private:
  std::string mount_dir_;
};

// Attaches `dmg_path` on a private mount directory and copies APP_NAME + ".app"
// from it to `dest_dir` + "/" + APP_NAME + ".app". The image is detached again on
// every path after a successful attach.
qem_common::Result<void> copy_app_from_dmg(const std::string& dmg_path,
                                           const std::string& dest_dir);

// Success when the tree below `path` holds only regular files, directories, and
// symbolic links that sit inside a ".framework" directory and resolve inside that
// same innermost framework; else the first fault met. `framework_root` is the
// innermost enclosing framework (none for the bundle itself).
qem_common::Result<void> check_bundle_tree(const std::string& path,
                                           const std::optional<std::string>& framework_root);

// Copies the installed list (which must be a regular file, not a link) to
// `backup_path` with its permission bits, replacing what is there.
qem_common::Result<void> backup_plist(const std::string& installed_path,
                                      const std::string& backup_path);

}  // namespace libzandorix::platform::macos
