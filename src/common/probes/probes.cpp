// The trigger of the network probes: the IPC handler calls it after applying new
// proxy settings or options, with the direct-network state sampled before.

#include "libzandorix/common/probes.hpp"

#include "libzandorix/common/nat_test.hpp"
#include "libzandorix/ipc/handler_support.hpp"

namespace libzandorix::common {

void test_nat_type_if_direct_changed(bool was_direct) {
  if (is_direct_network() == was_direct) return;
  test_nat_type();
}

}  // namespace libzandorix::common
