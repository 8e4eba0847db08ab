#include "libzandorix/privacy_mode/privacy_mode.hpp"

#include "qem_common/log.hpp"

namespace libzandorix::privacy_mode {

namespace {
constexpr std::string_view kLogTarget = "libzandorix::privacy_mode";
}  // namespace

void switch_backend(std::string_view impl_key) {
  ZLOG_DEBUG(kLogTarget, "no privacy-mode back end registered under {}; nothing switched",
             impl_key);
}

std::optional<qem_common::Result<bool>> turn_off_for_conn(
    std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state) {
  ZLOG_DEBUG(kLogTarget, "no privacy-mode back end to turn off (conn {}, state {})", conn_id,
             state ? static_cast<int>(*state) : -1);
  return std::nullopt;
}

}  // namespace libzandorix::privacy_mode
