// The "ice-servers" option: any text gives a list that starts with a STUN server
// when it names none, every entry with one URL "scheme:host:port" free of control
// characters (the URLs go on to the peer connection as C strings), and TURN entries
// only with both credentials.
#include "fuzz_check.hpp"
#include "qem_common/webrtc/endpoint.hpp"

namespace webrtc = qem_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto servers = webrtc::parse_ice_servers(fuzz::as_text(data, size));
  FUZZ_CHECK(!servers.empty(), "no servers at all");
  bool has_stun = false;
  for (const auto& s : servers) {
    FUZZ_CHECK(!s.urls.empty(), "a server without URLs");
    for (const auto& url : s.urls) {
      for (char c : url)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control character in an ICE URL");
      FUZZ_CHECK(url.find(',') == std::string::npos, "comma in an ICE URL");
      if (url.starts_with("stun:") || url.starts_with("stuns:")) has_stun = true;
      if (url.starts_with("turn:") || url.starts_with("turns:"))
        FUZZ_CHECK(!s.username.empty() && !s.credential.empty(), "TURN server without credentials");
    }
  }
  FUZZ_CHECK(has_stun, "no STUN server in the list");
  return 0;
}
