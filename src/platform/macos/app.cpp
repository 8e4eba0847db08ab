#include "libzandorix/platform/macos/app.hpp"

#include "macsys/app.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::platform::macos {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::platform::macos";

}  // namespace

void quit_gui() { macsys::app().terminate(); }

void relaunch_app(const std::string& bundle_path) {
  auto started = macsys::app().launch({std::string(kOpenProgram), "-n", bundle_path});
  // The caller goes on whether or not the launch started; a trace line keeps the
  // failure visible without reporting it.
  if (!started) ZLOG_TRACE(kLogTarget, "relaunch of {} did not start", bundle_path);
}

}  // namespace libzandorix::platform::macos
