#include "libzandorix/platform/macos/update.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "libzandorix/platform/macos/bundle.hpp"
#include "libzandorix/platform/macos/code_signature.hpp"
#include "libzandorix/updater/session_check.hpp"
#include "macsys/os_error.hpp"
#include "macsys/process_runner.hpp"
#include "qem_common/utf8.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::platform::macos {

namespace {

namespace fs = std::filesystem;
using macsys::os_error_text;
using qem_common::Result;

constexpr std::string_view kLogTarget = "libzandorix::platform::macos";
constexpr std::chrono::milliseconds kToolTimeout{10'000};

std::unexpected<qem_common::Error> os_error(int err) {
  return std::unexpected(macsys::os_error(err));
}

using qem_common::is_valid_utf8;
using qem_common::lossy_utf8;

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

Result<macsys::ProcessOutput> run(const char* path, std::vector<std::string> args) {
  macsys::ProcessRequest request;
  request.path = path;
  request.args = std::move(args);
  request.timeout = kToolTimeout;
  auto out = macsys::process_runner().run(request);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(*out);
}

std::optional<std::string> remove_tree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return os_error_text(ec.value());
  return std::nullopt;
}

void remove_tree_logged(const std::string& dir) {
  if (auto err = remove_tree(dir))
    ZLOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", dir, *err);
}

// Reads the staged bundle's short version; the update directory goes on every
// refusal here.
Result<void> check_staged_version(const UpdatePaths& p, const std::string& expected) {
  const std::string info = p.staged_source + "/Contents/Info.plist";
  auto out = run(kPlistBuddyPath, {"-c", "Print :CFBundleShortVersionString", info});
  if (!out) return std::unexpected(std::move(out.error()));
  std::string refusal;
  if (out->status != 0) {
    refusal = "[root-update] failed to read staged bundle version: " + trim(lossy_utf8(out->err));
  } else if (!is_valid_utf8(out->out)) {
    refusal = "[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence";
  } else if (const std::string found = trim(out->out); found.empty()) {
    refusal = "[root-update] staged bundle version is empty";
  } else if (found != expected) {
    refusal = fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}",
                          expected, found);
  }
  if (refusal.empty()) return {};
  remove_tree_logged(p.update_dir);
  return qem_common::make_error(refusal);
}

}  // namespace

bool is_safe_app_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

UpdateHooks default_update_hooks() {
  UpdateHooks hooks;
  hooks.no_active_session = [] { return libzandorix::updater::no_active_session(); };
  hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return hooks;
}

namespace detail {

Result<UpdatePaths> prepare_update(const std::string& dmg_path, const std::string& version,
                                   const UpdateHooks& hooks) {
  UpdatePaths p;
  p.app_name = qem_common::config::app_name();
  if (!is_safe_app_name(p.app_name)) return qem_common::make_error("[root-update] unsafe application name");
  p.app_bundle = "/Applications/" + p.app_name + ".app";

  auto made = run(kMktempPath, {"-d", kUpdateDirTemplate});
  if (!made) return std::unexpected(std::move(made.error()));
  if (!is_valid_utf8(made->out))
    return qem_common::make_error("[root-update] mktemp output error: invalid utf-8 sequence");
  p.update_dir = trim(made->out);
  if (p.update_dir.empty()) return qem_common::make_error("[root-update] Failed to create temp directory");
  int rc = 0;
  do {
    rc = ::chmod(p.update_dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);

  p.agent_plist = "/Library/LaunchAgents/com.tindrak." + p.app_name + "_server.plist";
  p.daemon_plist = "/Library/LaunchDaemons/com.tindrak." + p.app_name + "_service.plist";
  ZLOG_INFO(kLogTarget, "[root-update] Starting silent root update from {}", dmg_path);

  if (!hooks.no_active_session())
    return qem_common::make_error("[root-update] Active session detected, deferring update.");
  struct stat st {};
  if (::stat(p.update_dir.c_str(), &st) != 0)
    return qem_common::make_error("[root-update] Temp directory does not exist: " + os_error_text(errno));
  if (auto copied = copy_app_from_dmg(dmg_path, p.update_dir); !copied)
    return std::unexpected(copied.error());
  p.staged_source = p.update_dir + "/" + p.app_name + ".app";
  ZLOG_INFO(kLogTarget, "[root-update] DMG extracted to {}", p.update_dir);
  if (auto tree = check_bundle_tree(p.staged_source, std::nullopt); !tree)
    return std::unexpected(tree.error());
  // Downloaded code is never run unchecked: the staged bundle must carry the
  // maker's signature before anything of it is read, installed or started.
  if (auto signed_ok = verify_bundle_signature(p.staged_source); !signed_ok) {
    remove_tree_logged(p.update_dir);
    return std::unexpected(signed_ok.error());
  }
  if (auto checked = check_staged_version(p, version); !checked) return std::unexpected(checked.error());

  for (const std::string& recovery : {p.app_bundle + ".bak", p.app_bundle + ".failed-update"}) {
    struct stat rs {};
    if (::lstat(recovery.c_str(), &rs) == 0) {
      (void)remove_tree(p.update_dir);
      return qem_common::make_error(
          "[root-update] stale application recovery path requires inspection: " + recovery);
    }
    if (errno != ENOENT) {
      const int err = errno;
      (void)remove_tree(p.update_dir);
      return os_error(err);
    }
  }
  p.daemon_plist_backup = p.update_dir + "/daemon_plist.bak";
  p.agent_plist_backup = p.update_dir + "/agent_plist.bak";
  if (auto b = backup_plist(p.daemon_plist, p.daemon_plist_backup); !b) return std::unexpected(b.error());
  if (auto b = backup_plist(p.agent_plist, p.agent_plist_backup); !b) return std::unexpected(b.error());
  const std::string service = p.staged_source + "/Contents/MacOS/service";
  struct stat ss {};
  if (::stat(service.c_str(), &ss) != 0 || !S_ISREG(ss.st_mode))
    return qem_common::make_error("[root-update] staged service binary is missing: " + service);
  if (!hooks.no_active_session()) {
    (void)remove_tree(p.update_dir);
    return qem_common::make_error(
        "[root-update] Active session detected after extraction, deferring update.");
  }
  return p;
}

}  // namespace detail

}  // namespace libzandorix::platform::macos
