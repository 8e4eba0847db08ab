// Stand-ins for the network probes until they are built: each logs at debug level
// what it would start, so a request that reaches one is visible in the log.

#include "libzandorix/common/probes.hpp"

#include "libzandorix/ipc/handler_support.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::common {

namespace {
constexpr std::string_view kLogTarget = "libzandorix::common";
}  // namespace

void test_nat_type_if_direct_changed(bool was_direct) {
  const bool direct = is_direct_network();
  if (direct == was_direct) return;
  ZLOG_DEBUG(kLogTarget,
             "direct network changed ({} -> {}): NAT-type test and IPv6 probe not built yet",
             was_direct, direct);
}

}  // namespace libzandorix::common
