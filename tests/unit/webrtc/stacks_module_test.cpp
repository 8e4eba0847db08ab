// The WebRTC area without the network stacks module beside the program: what
// needs the stack reports the loader's error, what does not still works.

#include <gtest/gtest.h>

#include <string>

#include "qem_common/stacks.hpp"
#include "qem_common/webrtc/endpoint.hpp"
#include "qem_common/webrtc/peer_connection.hpp"
#include "without_stacks.hpp"

namespace qem_common::webrtc {
namespace {

// Run by a copy of this program in a folder of its own, where no module is.
void child_checks() {
  const std::string missing = "the network stacks module " + stacks::module_path() + " could not be opened: ";
  auto elements = PeerConnection::check_elements();
  ASSERT_FALSE(elements);
  EXPECT_TRUE(elements.error().message.starts_with(missing)) << elements.error().message;
  auto pc = PeerConnection::create({});
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().message, elements.error().message);
  const std::string sdp = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
  auto fingerprint = sdp_fingerprint(sdp);
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().message, elements.error().message);
  EXPECT_FALSE(stacks::loaded());

  // The texts the peers exchange are the program's own.
  auto endpoint = encode_endpoint({SdpType::Offer, sdp}, false);
  ASSERT_TRUE(endpoint);
  auto json = decode_endpoint(*endpoint);
  ASSERT_TRUE(json);
  auto description = parse_session_description(*json);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->sdp, sdp);
  EXPECT_EQ(parse_ice_servers("stun:192.0.2.1:3478").size(), 1u);
}

TEST(StacksModuleTest, WithoutTheModuleTheStackReportsTheLoadersError) {
  if (test_support::without_stacks_module()) {
    child_checks();
    return;
  }
  auto r = test_support::rerun_without_stacks_module();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace qem_common::webrtc
