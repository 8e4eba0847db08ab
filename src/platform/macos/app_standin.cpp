// Linux stand-in for the application object: records termination requests and the
// launches that would run the bundle again.

#include <mutex>

#include "libzandorix/platform/macos/app.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::platform::macos {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::platform::macos";

struct AppStandin {
  std::mutex mutex;
  standin::AppRequests requests;
  bool launch_fails = false;
};

AppStandin& app_standin() {
  static AppStandin& s = *new AppStandin;
  return s;
}

}  // namespace

void quit_gui() {
  auto& s = app_standin();
  std::lock_guard lock(s.mutex);
  ++s.requests.terminate_calls;
}

void relaunch_app(const std::string& bundle_path) {
  auto& s = app_standin();
  bool failed = false;
  {
    std::lock_guard lock(s.mutex);
    s.requests.launches.push_back({std::string(kOpenProgram), "-n", bundle_path});
    failed = s.launch_fails;
  }
  // The caller goes on whether or not the launch started; a trace line keeps the
  // failure visible without reporting it.
  if (failed) ZLOG_TRACE(kLogTarget, "relaunch of {} did not start", bundle_path);
}

namespace standin {
AppRequests app_requests() {
  auto& s = app_standin();
  std::lock_guard lock(s.mutex);
  return s.requests;
}
void set_launch_fails(bool fails) {
  auto& s = app_standin();
  std::lock_guard lock(s.mutex);
  s.launch_fails = fails;
}
void reset_app_requests() {
  auto& s = app_standin();
  std::lock_guard lock(s.mutex);
  s.requests = {};
  s.launch_fails = false;
}
}  // namespace standin

}  // namespace libzandorix::platform::macos
