#include "peer_process.hpp"

namespace {
// Before any test runs: configuration lookups stay inside a temporary HOME.
const bool kHomeReady = (peer::use_private_home(), true);
}  // namespace
