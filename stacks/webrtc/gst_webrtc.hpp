#pragma once

// The module's half of the WebRTC area: what the table (webrtc/webrtc_stack.hpp)
// points at. Named apart from the program's forwarders, which the module would
// otherwise bind to in place of these.

#include <memory>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"
#include "webrtc/webrtc_stack.hpp"

namespace qem_common::webrtc::stack {

Result<void> check_elements();
Result<std::unique_ptr<PeerConnection::Impl>> create_peer(const PeerConfig& config);
Result<std::string> sdp_fingerprint(std::string_view sdp);

}  // namespace qem_common::webrtc::stack
