#pragma once

// The silent root update: everything that can be prepared without touching the
// installed product. The update script and its launch are not part of this build;
// `prepare_update` ends with a checked, signed staging copy and the list backups in
// a private update directory.

#include <chrono>
#include <functional>
#include <string>

#include "qem_common/error.hpp"

namespace libzandorix::platform::macos {

inline constexpr const char* kUpdateDirTemplate = "/tmp/.zandorixupdate-root-XXXXXX";
inline constexpr const char* kPlistBuddyPath = "/usr/libexec/PlistBuddy";

// The names of one update, all built from the application name (which must pass
// `is_safe_app_name`), fixed texts and the mktemp result.
struct UpdatePaths {
  std::string app_name;
  std::string app_bundle;
  std::string update_dir;
  std::string agent_plist;
  std::string daemon_plist;
  std::string staged_source;
  std::string daemon_plist_backup;
  std::string agent_plist_backup;
};

// Non-empty, only ASCII letters, digits, ".", "-" and "_".
bool is_safe_app_name(std::string_view name);

struct UpdateHooks {
  std::function<bool()> no_active_session;
  std::function<void(std::chrono::milliseconds)> sleep;
};
UpdateHooks default_update_hooks();

namespace detail {

// The steps up to the second session check: private update directory, staged and
// checked bundle (tree, code signature, version), no left-over recovery path, list
// backups, the new service binary present.
qem_common::Result<UpdatePaths> prepare_update(const std::string& dmg_path,
                                               const std::string& version,
                                               const UpdateHooks& hooks);

}  // namespace detail

}  // namespace libzandorix::platform::macos
