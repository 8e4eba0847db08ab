#include "libzandorix/server/input_service.hpp"

#include <atomic>

#include "qem_common/log.hpp"

namespace libzandorix::server::input_service {

namespace {
constexpr std::string_view kLogTarget = "libzandorix::server::input_service";
}  // namespace

void fix_key_down_timeout_at_exit() {
  static std::atomic<bool>& done = *new std::atomic<bool>(false);
  if (done.exchange(true)) return;
  // Input injection is not built yet, so no key can be held down by it.
  ZLOG_DEBUG(kLogTarget, "input injection not built yet: no held keys to release");
  ZLOG_INFO(kLogTarget, "fix_key_down_timeout_at_exit");
}

}  // namespace libzandorix::server::input_service
