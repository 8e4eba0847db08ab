// The trigger of the network probes: the IPC handler calls it after applying new
// proxy settings or options, with the direct-network state sampled before.

#include "libzandorix/common/probes.hpp"

#include "libzandorix/common/common.hpp"
#include "libzandorix/common/nat_test.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::common {

namespace {
constexpr std::string_view kLogTarget = "libzandorix::common";
}  // namespace

void test_nat_type_if_direct_changed(bool was_direct) {
  const bool direct = is_direct_network();
  if (direct == was_direct) return;
  ZLOG_DEBUG(kLogTarget, "direct network changed ({} -> {}): NAT-type test and IPv6 probe started",
             was_direct, direct);
  test_nat_type();
}

}  // namespace libzandorix::common
