#pragma once

// The root update scheduler: the body of the "zandorix-auto-update" thread. Once
// a day it takes the system-wide update lock, makes sure automatic updates are
// allowed and the stock product is installed, removes stale temporary directories,
// asks the update service for a newer version and hands a newer one to the
// download. It never interrupts remote work: an active session defers the cycle
// by ten minutes. After a failed installation it first waits out the rest of a
// 30-minute back-off counted from the failure marker. Lines are logged under
// libzandorix::updater, each beginning "[root-update] ".
//
// Everything runs blocking on the scheduler's own thread. The waits, the session
// check, the version check and the download come through SchedulerHooks, so tests
// run whole cycles on an injected sleep.

#include <chrono>
#include <functional>
#include <string>

#include "qem_common/error.hpp"

namespace libzandorix::updater {

inline constexpr const char* kFailureMarkerPath = "/var/root/.zandorixupdate_failed";
inline constexpr const char* kUpdateLockPath = "/var/run/zandorix-update.lock";
inline constexpr const char* kStaleTmpDir = "/tmp";
inline constexpr const char* kStaleUpdatePrefix = ".zandorixupdate-root-";
inline constexpr const char* kStaleDownloadPrefix = ".zandorixdownload-";
inline constexpr const char* kAllowAutoUpdateOption = "allow-auto-update";

inline constexpr std::chrono::seconds kStartDelay{30};
inline constexpr std::chrono::seconds kFailureBackoff{1800};
inline constexpr std::chrono::seconds kBusyRetry{600};
inline constexpr std::chrono::seconds kDailyPeriod{86400};
inline constexpr std::chrono::seconds kRetryPeriod{1800};
inline constexpr std::chrono::seconds kStaleAge{1800};

// How a cycle ended, which decides the wait before the next one.
enum class CycleEnd { Busy, NothingToDo, InstallerStarted, Error };

std::chrono::seconds wait_after(CycleEnd end);

struct SchedulerHooks {
  // Sleeps the whole duration (resuming after interruptions). False stops the
  // scheduler: only tests ever answer false.
  std::function<bool(std::chrono::nanoseconds)> sleep;
  std::function<bool()> no_active_session;
  // The version check, run to completion on a runtime of its own.
  std::function<qem_common::Result<void>()> check_software_update;
  // Success once the installer's update script has been started.
  std::function<qem_common::Result<void>(const std::string& url)> download_and_install_update;
};

// The production hooks: the real sleep, session check, version check and download.
SchedulerHooks default_scheduler_hooks();

// The thread body; never returns (the thread ends with the process).
void root_update_scheduler();

// The scheduler with `hooks`; returns only when hooks.sleep answers false.
void run_scheduler(const SchedulerHooks& hooks);

// Steps of the scheduler, exposed for tests.
namespace detail {
// The back-off of a start of the thread (nothing happens without a marker).
// False when hooks.sleep stopped it.
bool failure_backoff(const SchedulerHooks& hooks);
// One cycle, its lines logged, without the wait that follows it.
CycleEnd run_cycle(const SchedulerHooks& hooks);
// Removes the root-owned private update and download directories of /tmp that are
// at least kStaleAge old, never following a link.
void stale_cleanup();
}  // namespace detail

}  // namespace libzandorix::updater
