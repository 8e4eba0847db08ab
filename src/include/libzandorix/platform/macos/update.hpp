#pragma once

// The silent root update: everything that can be prepared without touching the
// installed product (a private update directory with a checked, signed staging copy
// and the list backups), then the update script, started detached as root. The
// script swaps the bundle, restarts the launchd jobs and rolls back on failure; this
// process learns nothing more of it (the script stops this very service).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "macsys/installable.hpp"
#include "qem_common/error.hpp"

namespace libzandorix::platform::macos {

inline constexpr const char* kUpdateDirTemplate = "/tmp/.zandorixupdate-root-XXXXXX";
inline constexpr const char* kPlistBuddyPath = "/usr/libexec/PlistBuddy";
inline constexpr const char* kChmodPath = "/bin/chmod";
inline constexpr const char* kBashPath = "/bin/bash";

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
  // See UpdateScriptArgs::image_gid.
  std::string image_gid;
};

// Non-empty, only ASCII letters, digits, ".", "-" and "_".
bool is_safe_app_name(std::string_view name);

struct UpdateHooks {
  std::function<bool()> no_active_session;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The ascending, never empty GUI-session uid set.
  std::function<std::vector<std::uint32_t>()> session_uids;
};
// `no_active_session` is the updater's check that no graphical session is in use.
UpdateHooks default_update_hooks(std::function<bool()> no_active_session);

// The values of the update script, in their order.
struct UpdateScriptArgs {
  std::string agent_plist;
  std::string session_uids;  // decimal uids, ascending, joined by single spaces
  std::string agent_label;
  std::string app_name;
  std::string daemon_label;
  std::string daemon_plist;
  std::string update_dir;
  std::string app_bundle;
  std::string daemon_plist_backup;
  std::string agent_plist_backup;
  std::string staged_source;
  // Decimal gid that the installed main and service executables get, with mode
  // 2755, once every set-id bit of the image is cleared; empty where they stay
  // root:wheel 755 (see installed_image_gid).
  std::string image_gid;
};

// The group of the installed main and service executables, in decimal. The Linux
// form: the build's ZANDORIX_IPC_GROUP, which the protected IPC channel takes as
// the proof of the product's images (a set-group-ID exec gives the peer that
// effective gid). An error when the group does not exist, since an installed
// product would then never be let onto that channel. (On macOS the code signature
// is that proof and the executables keep root:wheel 755: the empty text.)
qem_common::Result<std::string> installed_image_gid();

// The update script template, compiled in (resources/update_script.sh): "{{name}}"
// marks the place of a value.
std::string_view update_script_template();

// The template with every placeholder replaced by its value, shell-quoted. Each
// value is checked first (paths absolute and free of control characters, names of
// letters, digits, ".", "-" and "_", uids decimal): one that fails refuses the whole
// script, naming the placeholder, so no partly filled script ever exists.
qem_common::Result<std::string> render_update_script(const UpdateScriptArgs& args);
// The same with a template of the caller's (tests).
qem_common::Result<std::string> render_update_script(std::string_view script_template,
                                                     const UpdateScriptArgs& args);

// Starts a program that outlives this process: a session and process group of its
// own (its process group id is its pid), standard streams on /dev/null, no other
// descriptor of ours, default signal dispositions, an environment of only PATH
// (system folders) and LC_ALL=C. Never waited for or watched once started.
class DetachedLauncher {
 public:
  virtual ~DetachedLauncher() = default;
  // `path` absolute; `args` after argv[0]. An error when the program cannot be
  // started (the operating-system error of the exec as well).
  virtual qem_common::Result<void> launch(const std::string& path,
                                          const std::vector<std::string>& args) = 0;
};
DetachedLauncher& system_detached_launcher();
// The launcher in force: the system's unless a test installed another.
DetachedLauncher& detached_launcher();
DetachedLauncher* set_detached_launcher(DetachedLauncher* launcher);
using ScopedDetachedLauncher = macsys::ScopedFacility<DetachedLauncher, set_detached_launcher>;

// The whole silent update: prepares the update directory and starts the update
// script. Success once the script has been started; otherwise the error, with
// nothing installed changed. `no_active_session` is the updater's session check,
// asked again before each step that would disturb a session.
qem_common::Result<void> update_from_dmg(const std::string& dmg_path, const std::string& version,
                                         std::function<bool()> no_active_session);

namespace detail {

qem_common::Result<void> update_from_dmg(const std::string& dmg_path, const std::string& version,
                                         const UpdateHooks& hooks);

// The steps up to the second session check: the group of the installed
// executables, private update directory, staged and checked bundle (tree, code
// signature, version), no left-over recovery path, list backups, the new service
// binary present.
qem_common::Result<UpdatePaths> prepare_update(const std::string& dmg_path,
                                               const std::string& version,
                                               const UpdateHooks& hooks);

}  // namespace detail

}  // namespace libzandorix::platform::macos
