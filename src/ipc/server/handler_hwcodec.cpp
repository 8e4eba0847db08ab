// The hardware-codec requests of the handler: the record another process reports
// is handed to the codec library, the question is answered with the record in
// its compact JSON form, and the check is started there.

#include <optional>
#include <string>

#include "handler_internal.hpp"
#include "qem_common/error.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"
#include "velmo/common/hwcodec.hpp"

namespace libzandorix::ipc::detail {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";

namespace hwcodec = velmo::common::hwcodec;

// The record as the reply carries it. A text that is not UTF-8 would make a frame
// the peer drops unread, so it counts as a failure to write.
qem_common::Result<std::string> hwcodec_config_to_json(const hwcodec::HwCodecConfig& config) {
  std::string json = hwcodec::to_compact_json(config);
  if (!qem_common::json::is_valid_utf8(json)) {
    return qem_common::make_error(qem_common::ErrorKind::InvalidData,
                                  "hardware-codec record is not UTF-8");
  }
  return json;
}

}  // namespace

std::optional<std::string> hwcodec_config_json() {
  auto config = hwcodec::get_config();
  if (!config) return std::nullopt;
  auto json = hwcodec_config_to_json(*config);
  if (!json) {
    ZLOG_DEBUG(kLogTarget, "{}", json.error().message);
    return std::string();
  }
  return std::move(*json);
}

void hwcodec_set_config(const std::string& json) { hwcodec::set_config(json); }

void hwcodec_start_check() { hwcodec::start_check(); }

}  // namespace libzandorix::ipc::detail
