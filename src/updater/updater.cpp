#include "libzandorix/updater/updater.hpp"

#include "qem_common/log.hpp"

namespace libzandorix::updater {

namespace {
constexpr std::string_view kLogTarget = "libzandorix::updater";
}  // namespace

void updater_thread_main() {
  // The scheduler is not part of this build yet; the thread ends at once.
  ZLOG_DEBUG(kLogTarget, "[root-update] Scheduler not available in this build");
}

}  // namespace libzandorix::updater
