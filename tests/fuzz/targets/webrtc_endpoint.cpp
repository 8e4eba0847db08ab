// WebRTC endpoint texts and session descriptions: an endpoint text that decodes to
// a description, encoded again, decodes to the same type and encodes to the same
// text (the first encoding has already dropped the candidate lines and ended every
// line with CR LF). The description's SDP goes through the fingerprint reader too.
//
// Input: bit 0 of the first byte picks the form: the rest as an endpoint text
// ("webrtc://" + Base64), or as the JSON of a session description.
#include "fuzz_check.hpp"
#include "qem_common/webrtc/endpoint.hpp"

namespace webrtc = qem_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const bool relay_only = data[0] & 2;
  std::string json;
  if (data[0] & 1) {
    auto decoded = webrtc::decode_endpoint(rest);
    if (!decoded) return 0;
    json = std::move(*decoded);
  } else {
    json = std::string(rest);
  }
  auto description = webrtc::parse_session_description(json);
  if (!description) return 0;
  (void)webrtc::sdp_fingerprint(description->sdp);

  auto first = webrtc::encode_endpoint(*description, relay_only);
  if (!first) return 0;
  FUZZ_CHECK(first->starts_with(webrtc::kEndpointPrefix), "endpoint without its prefix");
  auto text = webrtc::decode_endpoint(*first);
  FUZZ_CHECK(text.has_value(), "an encoded endpoint does not decode");
  auto again = webrtc::parse_session_description(*text);
  FUZZ_CHECK(again.has_value(), "an encoded endpoint holds no description");
  FUZZ_CHECK(again->type == description->type, "the type changed");
  auto second = webrtc::encode_endpoint(*again, relay_only);
  FUZZ_CHECK(second.has_value() && *second == *first, "encoding is not stable");
  return 0;
}
