// The WebRTC area without the network stacks module beside the program: what
// needs the stack reports the loader's error, what does not still works.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "peer_process.hpp"
#include "qem_common/stacks.hpp"
#include "qem_common/webrtc/endpoint.hpp"
#include "qem_common/webrtc/peer_connection.hpp"

namespace qem_common::webrtc {
namespace {

constexpr const char* kChildEnv = "ZX_WEBRTC_NO_MODULE_CHILD";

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
  std::printf("CHILD: %s\n", elements.error().message.c_str());
}

TEST(StacksModuleTest, WithoutTheModuleTheStackReportsTheLoadersError) {
  if (std::getenv(kChildEnv)) {
    child_checks();
    return;
  }
  peer::TempDir dir;
  const std::filesystem::path copy = dir / "unit_webrtc";
  std::filesystem::copy_file("/proc/self/exe", copy);
  auto result = peer::run({"/usr/bin/env", std::string(kChildEnv) + "=1", copy.string(),
                           "--gtest_filter=StacksModuleTest.WithoutTheModuleTheStackReportsTheLoadersError"},
                          std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("CHILD: the network stacks module " + dir.str(std::string(stacks::module_name())) +
                            " could not be opened: "),
            std::string::npos)
      << result.out << result.err;
}

}  // namespace
}  // namespace qem_common::webrtc
