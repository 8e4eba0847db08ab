/*
 * Reads the platform UUID of the machine and keeps the first value it gets for the life of the
 * process. One state block behind one mutex holds that value, the mark that the retry loop has
 * run, and the count of failure lines. The first caller runs the loop under the lock while others
 * wait; later callers get the cached value or make one more attempt each. When there is still no
 * UUID, machine_uid answers with the device public key instead.
 */
#include "qem_common/password_security/machine_uid.hpp"

#include <mutex>
#include <thread>

#include "macsys/machine_uid.hpp"
#include "macsys/user_db.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace qem_common {
namespace {

constexpr std::string_view kLogTarget = "qem_common";

constexpr int kAttempts = 8;
constexpr int kRootAttempts = 16;
constexpr std::chrono::milliseconds kRetryPause{50};
// Lines "Failed to get machine uid: ..." written per process at most.
constexpr int kMaxFailureLines = 30;

struct UidState {
  // Guards everything below; held across the retry loop so first callers wait.
  std::mutex mutex;
  bool retry_loop_done = false;
  std::optional<std::string> cached;
  std::function<void(std::chrono::milliseconds)> sleep;
  int failure_lines = 0;  // only grows, capped at kMaxFailureLines
};

// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit.
UidState& state() {
  static auto* s = new UidState;
  return *s;
}

void pause(UidState& s) {
  if (s.sleep) {
    s.sleep(kRetryPause);
  } else {
    std::this_thread::sleep_for(kRetryPause);  // resumes after signals on its own
  }
}

std::string effective_account_name() {
  const auto& db = macsys::user_db();
  std::string name = db.name_of(db.effective_uid()).value_or("Unknown");
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

// Caller holds s.mutex.
void run_retry_loop_locked(UidState& s) {
  if (s.retry_loop_done) return;
  // Set before the first attempt, so a loop that fails throughout is not run again.
  s.retry_loop_done = true;
  // A pause follows each failed attempt, the last included: about 400 ms in all for 8 attempts,
  // 800 ms for root's 16.
  const int attempts = effective_account_name() == "root" ? kRootAttempts : kAttempts;
  for (int n = 0; n < attempts; ++n) {
    auto uuid = macsys::machine_uid_source().platform_uuid();
    if (uuid) {
      if (!s.cached) s.cached = std::move(*uuid);
      return;
    }
    ZLOG_ERROR(kLogTarget, "Failed to get machine uid in macOS retry #{}: {}", n, uuid.error());
    pause(s);
  }
}

}  // namespace

void machine_uid_with_retries() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  run_retry_loop_locked(s);
}

std::optional<std::string> platform_machine_uid() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  run_retry_loop_locked(s);
  if (s.cached) return s.cached;
  auto uuid = macsys::machine_uid_source().platform_uuid();
  if (uuid) {
    s.cached = std::move(*uuid);
    return s.cached;
  }
  // Past the cap only the log line is dropped; the lookup above still runs on each call.
  if (s.failure_lines < kMaxFailureLines) {
    ++s.failure_lines;
    ZLOG_ERROR(kLogTarget, "Failed to get machine uid: {}", uuid.error());
  }
  return std::nullopt;
}

std::string machine_uid() {
  if (auto uid = platform_machine_uid()) return std::move(*uid);
  // The state mutex is released by now, so the key source is not called under it.
  return password_security::device_public_key_for_uid();
}

namespace test_hooks {
void reset_machine_uid(std::function<void(std::chrono::milliseconds)> sleep) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.retry_loop_done = false;
  s.cached.reset();
  s.sleep = std::move(sleep);
  s.failure_lines = 0;
}
}  // namespace test_hooks

}  // namespace qem_common
