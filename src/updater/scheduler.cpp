#include "libzandorix/updater/scheduler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "libzandorix/common/common.hpp"
#include "libzandorix/common/version_check.hpp"
#include "libzandorix/updater/download.hpp"
#include "libzandorix/updater/session_check.hpp"
#include "macsys/os_error.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::updater {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::updater";

using qem_common::Result;
using macsys::os_error_text;

std::unexpected<qem_common::Error> system_error(int err) {
  return qem_common::make_error(macsys::os_error_kind(err), os_error_text(err));
}

// A file's modification time on the wall clock.
std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The held update lock: an exclusive flock on the open lock file, released when
// the descriptor closes at the end of the cycle. The file itself stays.
Result<int> take_update_lock() {
  int fd = -1;
  // Created private: a descriptor opened by anyone else in the instant before the
  // fchmod below would keep working after it, and flock works on a read-only
  // descriptor, so another user could hold the lock for the rest of the boot. The
  // umask can only take bits away from 0600.
  do {
    fd = ::open(kUpdateLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  macsys::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0)
    return qem_common::make_error("[root-update] update lock is not a root-owned regular file");
  int rc = 0;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return system_error(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return qem_common::make_error("[root-update] another update is already running");
    return system_error(errno);
  }
  return owned.release();
}

// Invalid UTF-8 becomes U+FFFD before the prefix test; the prefixes are ASCII, so
// a name matches exactly when its raw bytes begin with a prefix.
bool stale_name(std::string_view name) {
  return name.starts_with(kStaleUpdatePrefix) || name.starts_with(kStaleDownloadPrefix);
}

// Everything from the lock on; the lock descriptor closes on every way out.
Result<bool> locked_cycle(const SchedulerHooks& hooks) {
  auto lock = take_update_lock();
  if (!lock) return std::unexpected(lock.error());
  const macsys::UniqueFd held(*lock);

  if (qem_common::config::Config2::get_option(kAllowAutoUpdateOption) != "Y") {
    ZLOG_INFO(kLogTarget, "[root-update] Auto update is disabled, skipping.");
    return false;
  }
  if (libzandorix::common::is_custom_client()) {
    ZLOG_INFO(kLogTarget, "[root-update] Custom client detected, skipping stock update.");
    return false;
  }
  detail::stale_cleanup();
  if (auto checked = hooks.check_software_update(); !checked) {
    return qem_common::make_error(checked.error().kind,
                                  "[root-update] Failed to check for software update: " +
                                      checked.error().message);
  }
  const std::string url = libzandorix::common::software_update_url();
  if (url.empty()) {
    ZLOG_INFO(kLogTarget, "[root-update] No update available.");
    return false;
  }
  if (auto installed = hooks.download_and_install_update(url); !installed)
    return std::unexpected(installed.error());
  return true;
}

bool real_sleep(std::chrono::nanoseconds d) {
  // sleep_for resumes after signals with the time that is left.
  std::this_thread::sleep_for(d);
  return true;
}

Result<void> check_on_fresh_runtime() {
  boost::asio::io_context io(1);
  std::optional<Result<void>> result;
  boost::asio::co_spawn(io, libzandorix::common::check_software_update(),
                        [&](std::exception_ptr e, Result<void> r) {
                          if (e) {
                            result = qem_common::make_error("version check ended by an exception");
                          } else {
                            result = std::move(r);
                          }
                        });
  io.run();
  return result.value_or(qem_common::make_error("version check did not finish"));
}

}  // namespace

std::chrono::seconds wait_after(CycleEnd end) {
  switch (end) {
    case CycleEnd::Busy: return kBusyRetry;
    case CycleEnd::NothingToDo: return kDailyPeriod;
    case CycleEnd::InstallerStarted: return kRetryPeriod;
    case CycleEnd::Error: return kRetryPeriod;
  }
  return kRetryPeriod;
}

namespace detail {

bool failure_backoff(const SchedulerHooks& hooks) {
  struct stat st {};
  if (::stat(kFailureMarkerPath, &st) != 0) return true;
  std::chrono::nanoseconds remaining = kFailureBackoff;
  if (::stat(kFailureMarkerPath, &st) == 0) {
    const auto modified = mtime_of(st);
    const auto now = std::chrono::system_clock::now();
    if (modified <= now) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
      remaining = elapsed >= kFailureBackoff ? std::chrono::nanoseconds(0)
                                             : std::chrono::nanoseconds(kFailureBackoff) - elapsed;
    }
  }
  if (remaining.count() > 0) {
    ZLOG_INFO(kLogTarget, "[root-update] Previous update failed; retrying in {} seconds.",
              std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
    if (!hooks.sleep(remaining)) return false;
  }
  if (::unlink(kFailureMarkerPath) == 0) {
    ZLOG_INFO(kLogTarget, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    ZLOG_WARN(kLogTarget, "[root-update] Failed to clear failure marker: {}", os_error_text(errno));
  }
  return true;
}

void stale_cleanup() {
  DIR* dir = ::opendir(kStaleTmpDir);
  if (dir == nullptr) return;
  std::vector<std::string> names;
  for (;;) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;  // the end, or a read error: the listing ends either way
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (stale_name(name)) names.emplace_back(name);
  }
  ::closedir(dir);
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    const std::string path = std::string(kStaleTmpDir) + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != 0) continue;
    const auto modified = mtime_of(st);
    if (modified > now || now - modified < kStaleAge) continue;
    // remove_all removes links inside, never what they point to.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      ZLOG_WARN(kLogTarget, "[root-update] Failed to remove stale temp dir {}: {}", path,
                os_error_text(ec.value()));
    }
  }
}

CycleEnd run_cycle(const SchedulerHooks& hooks) {
  ZLOG_INFO(kLogTarget, "[root-update] Running scheduled update check...");
  if (!hooks.no_active_session()) {
    ZLOG_INFO(kLogTarget, "[root-update] Active session in progress, retrying in 10 min.");
    return CycleEnd::Busy;
  }
  auto outcome = locked_cycle(hooks);
  if (!outcome) {
    ZLOG_ERROR(kLogTarget, "[root-update] Update check failed: {}", outcome.error().message);
    return CycleEnd::Error;
  }
  return *outcome ? CycleEnd::InstallerStarted : CycleEnd::NothingToDo;
}

}  // namespace detail

SchedulerHooks default_scheduler_hooks() {
  SchedulerHooks hooks;
  hooks.sleep = real_sleep;
  hooks.no_active_session = [] { return no_active_session(); };
  hooks.check_software_update = check_on_fresh_runtime;
  hooks.download_and_install_update = [](const std::string& url) {
    return download_and_install_update(url);
  };
  return hooks;
}

void run_scheduler(const SchedulerHooks& hooks) {
  ZLOG_INFO(kLogTarget, "[root-update] Auto-update scheduler thread started.");
  if (!hooks.sleep(kStartDelay)) return;
  if (!detail::failure_backoff(hooks)) return;
  for (;;) {
    const CycleEnd end = detail::run_cycle(hooks);
    if (!hooks.sleep(wait_after(end))) return;
  }
}

void root_update_scheduler() {
  try {
    run_scheduler(default_scheduler_hooks());
  } catch (const std::exception& e) {
    // Only the runtime of the version check can fail to be built; the service
    // carries on without automatic updates.
    ZLOG_ERROR(kLogTarget, "Failed building the Runtime");
  }
}

}  // namespace libzandorix::updater
