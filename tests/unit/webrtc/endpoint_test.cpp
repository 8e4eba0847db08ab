// Endpoint texts, session descriptions, SDP fingerprints and the ICE-server option.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "qem_common/log.hpp"
#include "qem_common/webrtc/endpoint.hpp"

namespace qem_common::webrtc {

void PrintTo(const IceServer& s, std::ostream* os) {
  *os << "{";
  for (const auto& u : s.urls) *os << u << " ";
  *os << "user=" << s.username << " cred=" << s.credential << "}";
}

namespace {

std::string b64(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string decoded_json(const std::string& endpoint) {
  auto d = decode_endpoint(endpoint);
  EXPECT_TRUE(d.has_value());
  return d ? *d : "";
}

TEST(EndpointTest, Encode_MemberOrderAndRelayOnly) {
  SessionDescription offer{SdpType::Offer, "v=0\r\n"};
  EXPECT_EQ(decoded_json(*encode_endpoint(offer, false)), R"({"ice_policy":"all","sdp":"v=0\r\n","type":"offer"})");
  EXPECT_EQ(decoded_json(*encode_endpoint(offer, true)), R"({"sdp":"v=0\r\n","type":"offer"})");
  const auto e = *encode_endpoint(offer, true);
  EXPECT_TRUE(e.starts_with("webrtc://"));
  EXPECT_EQ(e.find('\n'), std::string::npos);
}

TEST(EndpointTest, Encode_LinesRebuiltWithCrLfAndCandidatesDropped) {
  const std::string sdp =
      "v=0\n"
      "a=candidate:1 1 UDP 1 10.0.0.1 5000 typ host\r\n"
      "a=candidate\n"
      "\n"
      "a=end-of-candidates\n"
      "a=end-of-candidatesX\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
  auto e = encode_endpoint({SdpType::Answer, sdp}, true);
  ASSERT_TRUE(e);
  auto d = parse_session_description(decoded_json(*e));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, SdpType::Answer);
  EXPECT_EQ(d->sdp, "v=0\r\na=candidate\r\n\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
}

TEST(EndpointTest, Encode_TypeNames) {
  const std::pair<SdpType, const char*> cases[] = {{SdpType::Offer, "offer"},
                                                   {SdpType::Pranswer, "pranswer"},
                                                   {SdpType::Answer, "answer"},
                                                   {SdpType::Rollback, "rollback"},
                                                   {SdpType::Unspecified, "Unspecified"}};
  for (auto [type, name] : cases) {
    auto json = decoded_json(*encode_endpoint({type, ""}, true));
    EXPECT_EQ(json, std::string(R"({"sdp":"","type":")") + name + "\"}");
    auto back = parse_session_description(json);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->type, type);
  }
}

TEST(EndpointTest, Decode_Cases) {
  struct Case {
    std::string text;
    std::string error;  // empty: success
    std::string json;
  };
  const std::vector<Case> cases = {
      {"webrtc://", "", ""},
      {"webrtc://" + b64("{}"), "", "{}"},
      {"WEBRTC://" + b64("{}"), "Invalid WebRTC endpoint format", ""},
      {"webrtc:/" + b64("{}"), "Invalid WebRTC endpoint format", ""},
      {"webrtc:/", "Invalid WebRTC endpoint format", ""},
      {"", "Invalid WebRTC endpoint format", ""},
      {"webrtc://e30*", "Failed to decode Base64 SDP", ""},
      {"webrtc://e30", "Failed to decode Base64 SDP", ""},
      // Bytes from 0x80 up are outside the alphabet, wherever they stand.
      {"webrtc://e30\x80", "Failed to decode Base64 SDP", ""},
      {"webrtc://e30\xFF", "Failed to decode Base64 SDP", ""},
      {"webrtc://\xC3\xA9" + b64("{}"), "Failed to decode Base64 SDP", ""},
      {"webrtc://" + b64("{}") + " ", "Failed to decode Base64 SDP", ""},
      {"webrtc://" + b64("\xFF\xFE"), "Failed to convert decoded bytes to UTF-8", ""},
  };
  for (const auto& c : cases) {
    auto r = decode_endpoint(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.json);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(EndpointTest, ParseDescription_Cases) {
  EXPECT_TRUE(parse_session_description(R"({"type":"offer","sdp":"x","ice_policy":"all","more":[1,{}]})"));
  const char* bad[] = {
      R"({"type":"offer"})",
      R"({"sdp":"x"})",
      R"({"type":"offer","sdp":"x","type":"answer"})",
      R"({"type":"offer","sdp":"x","sdp":"y"})",
      R"({"type":"Offer","sdp":"x"})",
      R"({"type":"unspecified","sdp":"x"})",
      R"({"type":1,"sdp":"x"})",
      R"([])",
      R"({"type":"offer","sdp":"x"} x)",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_session_description(text)) << text;
}

TEST(EndpointTest, Fingerprint_SessionLevelThenApplicationMedia) {
  const std::string session =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 AA:BB\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 CC:DD\r\n";
  EXPECT_EQ(*sdp_fingerprint(session), "sha-256 AA:BB");
  const std::string media_only =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint\r\n"
      "m=audio 9 RTP/AVP 0\r\na=fingerprint:sha-256 11:11\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 CC:DD\r\n";
  EXPECT_EQ(*sdp_fingerprint(media_only), "sha-256 CC:DD");
  const std::string audio_only =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\na=fingerprint:sha-256 11:11\r\n";
  auto missing = sdp_fingerprint(audio_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "SDP fingerprint attribute not found");
}

// ---------------------------------------------------------------------------

IceServer entry(std::string url, std::string user = "", std::string pass = "") {
  return IceServer{{std::move(url)}, std::move(user), std::move(pass)};
}
IceServer builtin() { return IceServer{default_stun_urls(), "", ""}; }

TEST(IceServersTest, BuiltInList) {
  const auto& urls = default_stun_urls();
  ASSERT_EQ(urls.size(), 4u);
  const char* ports[] = {":3478", ":19302", ":3478", ":443"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(urls[i].starts_with("stun:")) << urls[i];
    EXPECT_TRUE(urls[i].ends_with(ports[i])) << urls[i];
  }
}

TEST(IceServersTest, Cases) {
  struct Case {
    const char* option;
    std::vector<IceServer> expected;
    const char* warning;  // nullptr: no warning at all
  };
  const std::vector<Case> cases = {
      {"", {builtin()}, nullptr},
      {" , ,,", {builtin()}, nullptr},
      {"http://example.com", {builtin()}, nullptr},
      {"stun:", {builtin()}, nullptr},
      {"turn:10.0.0.1:3478",
       {builtin()},
       "Ignoring TURN server without credentials: turn:10.0.0.1:3478 (use turn://user:pass@host:port)"},
      {"turn://u:p%40ss@10.0.0.1?transport=tcp", {builtin(), entry("turn:10.0.0.1:3478", "u", "p@ss")}, nullptr},
      {" STUN:10.0.0.1 ,\u00A0stun:10.0.0.2:5349\u3000",
       {entry("stun:10.0.0.1:3478"), entry("stun:10.0.0.2:5349")},
       nullptr},
      {"stun:::1", {builtin()}, "Ignoring ICE server ::1: bracket IPv6 literals as [addr]:port"},
      {"stun:[::1]", {entry("stun:[::1]:3478")}, nullptr},
      {"stun:[::1]:abc", {entry("stun:[::1]:3478")}, nullptr},
      {"stun:[::1]:5000", {entry("stun:[::1]:5000")}, nullptr},
      {"stun:[::1", {builtin()}, nullptr},
      {"stun:10.0.0.1:70000", {builtin()}, "Ignoring ICE server 10.0.0.1:70000: invalid port"},
      {"stun:10.0.0.1:", {builtin()}, "Ignoring ICE server 10.0.0.1:: invalid port"},
      {"stun:10.0.0.1:-1", {builtin()}, "invalid port"},
      {"stun:10.0.0.1:+80", {entry("stun:10.0.0.1:80")}, nullptr},
      {"stun::3478", {builtin()}, nullptr},
      {"stuns:10.0.0.1", {entry("stuns:10.0.0.1:3478")}, nullptr},
      {"turns://u:p@10.0.0.1:5349", {builtin(), entry("turns:10.0.0.1:5349", "u", "p")}, nullptr},
      {"stun://u:p@10.0.0.1", {entry("stun:10.0.0.1:3478", "u", "p")}, nullptr},
      {"stun://u:p@10.0.0.1:99999", {builtin()}, nullptr},
      {"turn://u:%FF@10.0.0.1", {builtin(), entry("turn:10.0.0.1:3478", "u", "\xEF\xBF\xBD")}, nullptr},
      // A lead byte whose next byte cannot follow it is one bad prefix on its own.
      {"turn://u:%E0%80%80@10.0.0.1",
       {builtin(), entry("turn:10.0.0.1:3478", "u", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")}, nullptr},
      // A sequence cut short is one replacement.
      {"turn://u:%E2%82x@10.0.0.1", {builtin(), entry("turn:10.0.0.1:3478", "u", "\xEF\xBF\xBDx")}, nullptr},
      {"stun:10.0.0.1?x=1#f", {entry("stun:10.0.0.1:3478")}, nullptr},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(parse_ice_servers(c.option), c.expected) << c.option;
    if (c.warning) {
      EXPECT_TRUE(capture.contains(c.warning)) << c.option;
    } else {
      EXPECT_TRUE(capture.records().empty()) << c.option << ": " << capture.records().front().message;
    }
  }
}

// The host of the scheme:host form is the URL's path as parsed: a control
// character written into the option never reaches the URL the stack gets.
TEST(IceServersTest, ControlCharactersInTheHost_NeverReachTheUrl) {
  struct Case {
    std::string option;
    std::vector<IceServer> expected;
  };
  const std::vector<Case> cases = {
      {"stun:a\tb", {entry("stun:ab:3478")}},
      {"stun:a\nb:5000", {entry("stun:ab:5000")}},
      {std::string("stun:a\0b", 8), {entry("stun:a%00b:3478")}},
      {"stun:a\x01" "b\x7F", {entry("stun:a%01b%7F:3478")}},
      // Found by fuzzing: NUL bytes inside the host cut the C string the stack takes.
      {std::string("stuns:3\0\0\0" "478", 13), {entry("stuns:3%00%00%00478:3478")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ice_servers(c.option), c.expected) << c.option;
  }
}

TEST(IceServersTest, WarningsNeverShowCredentials) {
  const char* items[] = {"turn:user:secret@::1", "turn:user:secret@10.0.0.1:99999", "stun:user:secret@10.0.0.1:x",
                         "turn:user@10.0.0.1"};
  for (const char* item : items) {
    log::Capture capture;
    parse_ice_servers(item);
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("user"), r.message.find("user:pass")) << r.message;
    }
  }
}

}  // namespace
}  // namespace qem_common::webrtc
