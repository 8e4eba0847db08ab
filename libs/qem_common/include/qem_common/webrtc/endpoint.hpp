#pragma once

// The texts two WebRTC peers exchange and configure: the endpoint text
// ("webrtc://" + Base64 of a compact JSON session description), the DTLS
// fingerprint of an SDP, and the ICE servers of the option "ice-servers".
// Pure functions, safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/error.hpp"

namespace qem_common::webrtc {

enum class SdpType { Offer, Pranswer, Answer, Rollback, Unspecified };

// "offer", "pranswer", "answer", "rollback", "Unspecified".
std::string_view sdp_type_name(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// One ICE server as the peer connection takes it.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

inline constexpr std::string_view kEndpointPrefix = "webrtc://";
// An endpoint text longer than this may not fit one UDP datagram of the rendezvous
// path; it is still used, but the setup warns.
inline constexpr std::size_t kWebRTCUdpBudget = 1024;  // bytes
inline constexpr unsigned kDefaultIcePort = 3478;

// The built-in STUN list used when "ice-servers" names no STUN server (a build
// setting: four "stun:" URLs).
const std::vector<std::string>& default_stun_urls();

// "webrtc://" + Base64 of {"ice_policy":"all","sdp":...,"type":...}; "ice_policy"
// only when not relay-only. Candidate and end-of-candidates lines are dropped and
// every line is ended by CR LF.
Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only);

// The JSON text after the prefix (empty for "webrtc://" alone), or an invalid-input
// error: "Invalid WebRTC endpoint format", "Failed to decode Base64 SDP",
// "Failed to convert decoded bytes to UTF-8".
Result<std::string> decode_endpoint(std::string_view endpoint);

// One JSON object with "type" (one of the five names) and "sdp", each exactly once;
// other members are ignored. Errors are of kind invalid data.
Result<SessionDescription> parse_session_description(std::string_view json);

// The value of the DTLS "fingerprint" attribute: session level first, then the
// first "application" media section that has one. The SDP parser is the WebRTC
// stack's (qem_common/stacks.hpp): the loader's error when it cannot be opened.
Result<std::string> sdp_fingerprint(std::string_view sdp);

// The usable items of "ice-servers" (comma-separated URLs), with the built-in
// STUN entry in front when none of them is a STUN server. Never fails: unusable
// items are skipped (some with a warning that never shows credentials).
std::vector<IceServer> parse_ice_servers(std::string_view option);

}  // namespace qem_common::webrtc
