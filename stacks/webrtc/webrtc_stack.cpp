// The table the program reaches the WebRTC stack through (webrtc/webrtc_stack.hpp).

#include "webrtc/gst_webrtc.hpp"

extern "C" {
__attribute__((visibility("default"))) extern const qem_common::webrtc::WebRtcStack zandorix_webrtc_stack;
const qem_common::webrtc::WebRtcStack zandorix_webrtc_stack = {
    .check_elements = qem_common::webrtc::stack::check_elements,
    .create_peer = qem_common::webrtc::stack::create_peer,
    .sdp_fingerprint = qem_common::webrtc::stack::sdp_fingerprint,
};
}
