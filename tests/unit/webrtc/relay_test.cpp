// Relay-only ICE through a real TURN server (coturn, long-term credentials) to
// aiortc: only relay candidates, and the data goes through the relay.

#include <gtest/gtest.h>

#include <optional>
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qem_common/config/config.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"
#include "webrtc_support.hpp"

namespace qem_common::webrtc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

TEST(RelayTest, RelayOnly_OnlyRelayCandidatesAndDataThroughTurn) {
  const std::string turnserver = peer::find_program({"/usr/bin/turnserver"});
  ASSERT_FALSE(turnserver.empty()) << "coturn is not installed (scripts/setup installs it)";
  peer::TempDir dir;
  // A free port can be taken by another test before coturn binds it, and coturn
  // then retries for ever: a start that does not come up tries a fresh port.
  std::uint16_t port = 0;
  std::optional<peer::Process> turn;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = peer::free_port();
    turn.emplace();
    const bool up =
        turn->start({turnserver, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                     "--listening-port=" + std::to_string(port), "--min-port=49152", "--max-port=65535",
                     "--lt-cred-mech", "--user=zx:s3cret", "--realm=zandorix.test", "--no-tls", "--no-dtls",
                     "--no-cli", "--allow-loopback-peers", "--log-file=stdout", "--simple-log",
                     "--pidfile=" + dir.str("turn.pid"), "--userdb=" + dir.str("turn.db")},
                    dir / "turn.log") &&
        turn->wait_listening(port);  // coturn speaks UDP and TCP on the port; TCP accepting means it is up
    if (up) break;
    if (attempt == 2) FAIL() << turn->log();
    turn->stop();
    turn.reset();
  }
  config::Config2::set_option("ice-servers", "stun:127.0.0.1:" + std::to_string(port) + ",turn://zx:s3cret@127.0.0.1:" +
                                                 std::to_string(port) + "?transport=udp");

  webrtc_test::AiortcPeer peer;
  ASSERT_TRUE(peer.start("offer", "relay"));
  webrtc_test::run([&]() -> awaitable<void> {
    const std::string offer = peer.wait("offer");
    auto s = co_await connect(offer, 10000, true);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) co_return;
    EXPECT_TRUE(s->relay_only());
    peer.put("answer", s->local_endpoint());
    auto up = co_await s->poll_connected(Clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(up && *up) << peer.log();
    std::vector<std::uint8_t> data(200000);
    randombytes_buf(data.data(), data.size());
    auto message = std::make_shared<const std::vector<std::uint8_t>>(data);
    EXPECT_TRUE(co_await s->send(message));
    auto reply = co_await s->next_until(Clock::now() + std::chrono::seconds(15));
    EXPECT_TRUE(reply && *reply);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    if (reply && *reply) {
      EXPECT_EQ((*reply)->view(), hex);
    }
    const auto candidates = s->take_local_candidates();
    EXPECT_FALSE(candidates.empty());
    for (const auto& c : candidates) {
      EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
      EXPECT_TRUE(c.starts_with(R"({"candidate":"candidate:)")) << c;
      EXPECT_TRUE(c.ends_with(R"(","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})")) << c;
    }
  });
  EXPECT_EQ(peer.wait("done"), "ok") << peer.log();
  // The peer's chosen path ends at the relay's address, not at one of ours.
  EXPECT_EQ(peer.wait("candidates").rfind("nominated ", 0), 0u) << peer.wait("candidates");
  EXPECT_NE(peer.wait("candidates").find(" 127.0.0.1"), std::string::npos) << peer.wait("candidates");
  config::Config2::set_option("ice-servers", "");
}

}  // namespace
}  // namespace qem_common::webrtc
