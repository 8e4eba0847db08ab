#include "start_service.hpp"

#include <pthread.h>

#include <string>
#include <string_view>

#include "libzandorix/ipc/server/server.hpp"
#include "libzandorix/platform/macos/service.hpp"
#include "libzandorix/updater/updater.hpp"
#include "macsys/os_error.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::platform::macos {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::platform::macos";
constexpr std::string_view kUpdaterLogTarget = "libzandorix::updater";
// Longest thread name the OS keeps, in bytes (without the NUL).
constexpr std::size_t kOsThreadNameMax = 15;

void* updater_thread(void*) {
  const std::string name(kUpdaterThreadName);
  pthread_setname_np(pthread_self(), name.substr(0, kOsThreadNameMax).c_str());
  libzandorix::updater::updater_thread_main();
  return nullptr;
}

// Detached: nobody joins it, and it may still run when the process exits (every
// process-wide object it touches is never destroyed).
int start_updater_thread() {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, kUpdaterThreadStackBytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, updater_thread, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

void start_service() {
  if (qem_common::log::level_enabled(qem_common::log::Level::Info)) {
    ZLOG_INFO(kLogTarget, "Username: {}", current_user_name());
  }
  if (const int rc = start_updater_thread(); rc != 0) {
    ZLOG_ERROR(kUpdaterLogTarget, "[root-update] Failed to start scheduler thread: {}",
               macsys::os_error_text(rc));
  }
  if (auto started = libzandorix::ipc::start("_service"); !started) {
    ZLOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", started.error().message);
  }
}

}  // namespace libzandorix::platform::macos
