// The hardware-codec requests of the handler. The codec record and its check live
// in the codec library, which does not provide them yet: until it does, nothing is
// ever set, the question is answered without a record, and each request logs at
// debug level what it would have done.

#include "handler_internal.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::ipc::detail {

namespace {
constexpr std::string_view kLogTarget = "libzandorix::ipc";
}  // namespace

std::optional<std::string> hwcodec_config_json() { return std::nullopt; }

void hwcodec_set_config(const std::string& json) {
  ZLOG_DEBUG(kLogTarget, "hardware-codec record not kept yet ({} bytes dropped)", json.size());
}

void hwcodec_start_check() { ZLOG_DEBUG(kLogTarget, "hardware-codec check not built yet"); }

}  // namespace libzandorix::ipc::detail
