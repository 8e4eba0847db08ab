// The WebRTC stream against an independent peer (aiortc): both roles, the
// endpoint text, the fragment format both ways, bad input from the peer, extra
// and unsuitable channels, and a peer that goes away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/use_awaitable.hpp>

#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/socket_client/socket_client.hpp"
#include "qem_common/webrtc/endpoint.hpp"
#include "qem_common/webrtc/peer_connection.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"
#include "webrtc_support.hpp"

namespace qem_common::webrtc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using webrtc_test::AiortcPeer;
using webrtc_test::closes;
using webrtc_test::pattern;
using webrtc_test::run;

class AiortcTest : public webrtc_test::WebRTCTest {
 protected:
  // aiortc offers; our stream answers. Returns the stream and the peer's fingerprint.
  awaitable<Result<WebRTCStream>> answer_aiortc(AiortcPeer& peer, std::string* fingerprint = nullptr) {
    const std::string offer = peer.wait("offer");
    if (offer.empty()) co_return make_error("aiortc made no offer: " + peer.log());
    if (fingerprint) *fingerprint = peer.wait("fingerprint");
    auto s = co_await connect(offer, 10000, false);
    if (s) peer.put("answer", s->local_endpoint());
    co_return s;
  }

  // Sends the peer its go-ahead; the text of the message it sends back (empty,
  // with a failure, when none comes).
  awaitable<std::string> go_ahead_and_read(WebRTCStream& s) {
    EXPECT_TRUE(co_await s.send(pattern(1, 1)));
    auto r = co_await s.next_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(r && *r);
    if (!r || !*r) co_return std::string();
    co_return std::string((*r)->view());
  }
};

TEST_F(AiortcTest, AiortcOffers_WeAnswer_MessagesOfEverySizeEchoed) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.start("offer", "echo"));
  run([&]() -> awaitable<void> {
    std::string fingerprint;
    auto s = co_await answer_aiortc(peer, &fingerprint);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) co_return;
    // The session is keyed by the offer's certificate: aiortc's own.
    EXPECT_EQ(s->dtls_fingerprint(), fingerprint);
    EXPECT_TRUE(fingerprint.starts_with("sha-256 "));
    EXPECT_TRUE((co_await s->poll_connected(std::chrono::steady_clock::now() + std::chrono::seconds(15))).value_or(false));
    std::uint8_t seed = 1;
    for (std::size_t n : {std::size_t{1}, std::size_t{60000}, std::size_t{60001}, std::size_t{120000},
                          std::size_t{4u << 20}}) {
      auto message = pattern(n, seed++);
      auto sent = co_await s->send(message);
      EXPECT_TRUE(sent) << n << ": " << (sent ? "" : sent.error().message);
      auto back = co_await s->next_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      EXPECT_TRUE(back && *back) << n;
      if (!back || !*back) co_return;
      EXPECT_EQ((*back)->size(), n);
      EXPECT_TRUE(std::equal(message->begin(), message->end(), (*back)->data())) << n;
    }
    EXPECT_GT(s->received_bytes(), (4u << 20) + 240000u);
    // The empty message: one 1-byte fragment, returned as an empty message.
    EXPECT_TRUE(co_await s->send(std::make_shared<std::vector<std::uint8_t>>()));
    auto empty = co_await s->next_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(empty && *empty && (*empty)->empty());
  });
  EXPECT_EQ(peer.wait("done"), "ok") << peer.log();
}

TEST_F(AiortcTest, WeOffer_AiortcAnswers_EndpointFormAccepted) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.start("answer", "echo"));
  run([&]() -> awaitable<void> {
    auto s = co_await connect("", 10000, false);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) co_return;
    // The peer checks the text's form (Base64, member order, CR LF, no candidates).
    peer.put("offer", s->local_endpoint());
    const std::string answer = peer.wait("answer");
    EXPECT_FALSE(answer.empty()) << peer.wait("done") << peer.log();
    if (answer.empty()) co_return;
    auto json = decode_endpoint(answer);
    auto desc = parse_session_description(*json);
    EXPECT_TRUE(desc && desc->type == SdpType::Answer);
    auto applied = co_await s->peer_connection()->set_remote_description(*desc);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message);
    auto up = co_await s->poll_connected(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    EXPECT_TRUE(up && *up);
    auto message = pattern(70000, 9);
    EXPECT_TRUE(co_await s->send(message));
    auto back = co_await s->next_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(back && *back && (*back)->size() == 70000);
    EXPECT_TRUE(co_await s->send(std::make_shared<std::vector<std::uint8_t>>()));
    (void)co_await s->next_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  });
  EXPECT_EQ(peer.wait("done"), "ok") << peer.log();
}

TEST_F(AiortcTest, SocketClientConnect_WebRTCTargetCarriesRendezvousMessages) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.start("offer", "echo"));
  run([&]() -> awaitable<void> {
    const std::string offer = peer.wait("offer");
    auto st = co_await socket_client::connect(offer, 10000);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    if (!st) co_return;
    EXPECT_TRUE(st->is_webrtc());
    auto& rtc = std::get<WebRTCStream>(st->transport());
    EXPECT_TRUE(rtc.closes_on_drop());
    peer.put("answer", rtc.local_endpoint());
    // An empty message also ends the peer's echo loop.
    rendezvous::RendezvousMessage message;
    auto expected = message.write_to();
    EXPECT_TRUE(co_await st->send(message));
    auto back = co_await st->next_timeout(15000);
    EXPECT_TRUE(back && *back);
    if (back && *back) {
      EXPECT_EQ((*back)->to_vector(), *expected);
    }
  });
  EXPECT_EQ(peer.wait("done"), "ok") << peer.log();
}

TEST_F(AiortcTest, BadInputFromThePeer_EndsTheReceiveAndClosesThePeer) {
  struct Case {
    const char* scenario;
    bool error;
    const char* text;  // error text, or "" for the end of the stream
  };
  const Case cases[] = {
      {"bad_header", true, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {"empty_more", true, "WebRTC FRAG_MORE fragment carries no payload"},
      {"empty", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    AiortcPeer peer;
    ASSERT_TRUE(peer.start("offer", c.scenario));
    log::Capture capture;
    run([&]() -> awaitable<void> {
      auto s = co_await answer_aiortc(peer);
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await s->send(pattern(1, 1)));  // go ahead
      auto r = co_await s->next_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (c.error) {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().message, c.text);
        }
        if (!r) {
          EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        }
      } else {
        EXPECT_TRUE(r && !*r);
      }
      // Every receive failure closes the peer connection.
      EXPECT_TRUE(co_await closes(*s));
    });
    if (!c.error) {
      EXPECT_TRUE(capture.contains("WebRTC data channel ended (reset or empty message)"));
    }
  }
}

TEST_F(AiortcTest, TextMessage_TakenLikeBinary) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.start("offer", "text"));
  run([&]() -> awaitable<void> {
    auto s = co_await answer_aiortc(peer);
    EXPECT_TRUE(s);
    if (!s) co_return;
    const std::string text = co_await go_ahead_and_read(*s);
    EXPECT_EQ(text, "hello");
  });
}

TEST_F(AiortcTest, RemoteChannels_UnsuitableRejectedExtraClosedFirstReliableKept) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.start("offer", "channels"));
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto s = co_await answer_aiortc(peer);
    EXPECT_TRUE(s);
    if (!s) co_return;
    const std::string text = co_await go_ahead_and_read(*s);
    EXPECT_EQ(text, "on the first");
    EXPECT_EQ(peer.wait("done"), "ok") << peer.log();
  });
  EXPECT_TRUE(capture.contains("Rejecting WebRTC data channel unordered: not ordered and fully reliable"));
  EXPECT_TRUE(capture.contains("Rejecting WebRTC data channel lossy: not ordered and fully reliable"));
  EXPECT_TRUE(capture.contains("Remote data channel first ready"));
  EXPECT_TRUE(capture.contains("Ignoring extra WebRTC data channel second"));
  if (HasFailure())
    for (const auto& r : capture.records()) std::fprintf(stderr, "log: %s\n", r.message.c_str());
}

TEST_F(AiortcTest, VanishedPeer_ReceiveEndsAndSessionLeavesTheCache) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.start("offer", "vanish"));
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto s = co_await answer_aiortc(peer);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto pc = s->peer_connection();
    EXPECT_TRUE(co_await s->send(pattern(1, 1)));
    auto r = co_await s->next_until(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    EXPECT_TRUE(!r || !*r);
    EXPECT_TRUE(co_await closes(*s));
    // A send on the closed session reports why.
    auto sent = co_await s->send(pattern(10, 1));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_TRUE(sent.error().message.starts_with("WebRTC connection closed: ")) << sent.error().message;
    }
  });
  EXPECT_TRUE(capture.contains("WebRTC session removed key: answer:sha-256 "));
}

// A peer killed outright leaves no trace on the path: its port stays bound by a
// process that never answers, so neither a close nor an ICMP error arrives. The
// stream must still notice it within 30 s: the state fails, a waiting receive
// ends with an error, a send fails and the session leaves the cache.
TEST_F(AiortcTest, SilentlyVanishedPeer_NoticedWithinThirtySeconds) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.start("offer", "silent"));
  log::Capture capture;
  std::string fingerprint;
  pid_t holder = -1;
  run([&]() -> awaitable<void> {
    auto s = co_await answer_aiortc(peer, &fingerprint);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) co_return;
    EXPECT_TRUE((co_await s->poll_connected(std::chrono::steady_clock::now() + std::chrono::seconds(15))).value_or(false));
    EXPECT_TRUE(co_await s->send(pattern(1, 1)));  // go ahead
    std::istringstream pids(peer.wait("silent"));
    pid_t victim = -1;
    pids >> victim >> holder;
    EXPECT_GT(victim, 0) << peer.log();
    EXPECT_GT(holder, 0) << peer.log();
    if (victim <= 0 || holder <= 0) co_return;

    // A receive that is already waiting when the peer goes.
    auto received = std::make_shared<webrtc_test::Received>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   webrtc_test::receive_into(s->clone(), received, std::chrono::steady_clock::now() + std::chrono::seconds(60)),
                   asio::detached);
    co_await webrtc_test::sleep_ms(200);

    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(victim, SIGKILL), 0);
    // The bound is the feature's (30 s) plus room for a loaded machine.
    const bool noticed = co_await closes(*s, 45000);
    EXPECT_TRUE(noticed) << "the vanished peer went unnoticed for 45 s";
    if (!noticed) co_return;
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::fprintf(stderr, "vanished peer noticed after %lld ms\n", static_cast<long long>(after.count()));
    RecordProperty("noticed_ms", std::to_string(after.count()));
    // The peer connection failed; the receive's close of it may follow at once.
    EXPECT_TRUE(capture.contains("WebRTC session closing due to failed"));

    EXPECT_TRUE(co_await webrtc_test::eventually([&] { return received->has_value(); }));
    if (*received) {
      EXPECT_FALSE(**received) << "a waiting receive must end with an error";
      if (!**received) {
        EXPECT_EQ((*received)->error().message, "data channel read error: the peer connection failed");
      }
    }
    auto sent = co_await s->send(pattern(100000, 2));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_TRUE(sent.error().message.starts_with("WebRTC connection closed: ")) << sent.error().message;
    }
    EXPECT_TRUE(co_await webrtc_test::eventually(
        [&] { return capture.contains("WebRTC session removed key: answer:" + fingerprint); }));
  });
  if (holder > 0) ::kill(holder, SIGKILL);
}

}  // namespace
}  // namespace qem_common::webrtc
