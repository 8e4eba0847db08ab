#include "peer_process.hpp"

namespace {
// Configuration look-ups of these tests never touch the real user's files.
const bool kHomeReady = (peer::use_private_home(), true);
}  // namespace
