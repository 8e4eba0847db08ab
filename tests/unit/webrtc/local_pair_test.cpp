// Two of our streams on this host: the fragment format, the send gate, the
// receive state across abandoned receives, the size bound, the connection wait,
// the session cache and the closes.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process_status.hpp"
#include "local_pair.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/webrtc/endpoint.hpp"
#include "qem_common/webrtc/io_runtime.hpp"
#include "webrtc_support.hpp"

namespace qem_common::webrtc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using webrtc_test::closes;
using webrtc_test::eventually;
using webrtc_test::pattern;
using webrtc_test::run;

bool same(const std::vector<std::uint8_t>& a, const bytes_codec::ByteBuffer& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.data());
}

class LocalPairTest : public webrtc_test::WebRTCTest {};

// A setup result on the WebRTC workers that no caller has taken yet.
awaitable<Result<WebRTCStream>> untaken_setup(const std::string& endpoint) {
  co_return co_await asio::co_spawn(io_runtime()->executor(), WebRTCStream::setup(endpoint, 5000, false),
                                    asio::use_awaitable);
}

TEST_F(LocalPairTest, MessagesBothWays_FragmentBoundariesAndLarge) {
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    std::uint8_t seed = 1;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{60000}, std::size_t{60001},
                          std::size_t{3u << 20}}) {
      for (auto [from, to] : {std::pair{&pair->offerer, &pair->answerer}, std::pair{&pair->answerer, &pair->offerer}}) {
        auto m = pattern(n, seed++);
        EXPECT_TRUE(co_await from->send(m)) << n;
        auto r = co_await to->next_until(Clock::now() + std::chrono::seconds(15));
        EXPECT_TRUE(r && *r) << n;
        if (r && *r) {
          EXPECT_TRUE(same(*m, **r)) << n;
        }
      }
    }
  });
}

TEST_F(LocalPairTest, ConcurrentSends_NeverInterleave) {
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> sent;
    int done = 0;
    for (std::uint8_t i = 0; i < 4; ++i) {
      sent.push_back(pattern(250000 + i, static_cast<std::uint8_t>(40 + i)));
      auto clone = std::make_shared<WebRTCStream>(pair->offerer.clone());
      asio::co_spawn(ex, [clone, m = sent.back(), &done]() -> awaitable<void> {
        EXPECT_TRUE(co_await clone->send(m));
        ++done;
      }, asio::detached);
    }
    std::vector<bool> seen(4, false);
    for (int k = 0; k < 4; ++k) {
      auto r = co_await pair->answerer.next_until(Clock::now() + std::chrono::seconds(15));
      EXPECT_TRUE(r && *r);
      if (!r || !*r) co_return;
      const auto i = (*r)->size() - 250000;
      EXPECT_LT(i, 4u);
      if (i < 4) {
        EXPECT_TRUE(same(*sent[i], **r)) << "message " << i << " mixed with another";
        seen[i] = true;
      }
    }
    EXPECT_TRUE(co_await eventually([&] { return done == 4; }));
    EXPECT_EQ(seen, std::vector<bool>(4, true));
  });
}

TEST_F(LocalPairTest, AbandonedReceive_KeepsFragmentsForTheNext) {
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    auto raw = co_await pair->offerer.data_channel();
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    std::vector<std::uint8_t> more(60001, 7);
    more[0] = kFragMore;
    EXPECT_TRUE((co_await raw->write(more, Clock::now() + std::chrono::seconds(5))).value_or(false));
    auto early = co_await pair->answerer.next_until(Clock::now() + std::chrono::milliseconds(500));
    EXPECT_TRUE(early && !*early);  // timed out between the two fragments
    const std::vector<std::uint8_t> end = {kFragEnd, 1, 2};
    EXPECT_TRUE((co_await raw->write(end, Clock::now() + std::chrono::seconds(5))).value_or(false));
    auto whole = co_await pair->answerer.next_until(Clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(whole && *whole);
    if (whole && *whole) {
      EXPECT_EQ((*whole)->size(), 60002u);
      EXPECT_EQ((*whole)->data()[60001], 2);
    }
  });
}

TEST_F(LocalPairTest, ReassembledMessageOverTheBound_FailsAndCloses) {
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    EXPECT_EQ(pair->answerer.max_frame_size(), 1073741823u);
    pair->answerer.set_max_frame_size(100000);
    EXPECT_TRUE(co_await pair->offerer.send(pattern(100000, 3)));  // exactly the bound: fine
    auto ok = co_await pair->answerer.next_until(Clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(ok && *ok);
    EXPECT_TRUE(co_await pair->offerer.send(pattern(100001, 4)));
    auto r = co_await pair->answerer.next_until(Clock::now() + std::chrono::seconds(5));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message, "WebRTC reassembled message exceeded maximum frame size");
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    }
    EXPECT_TRUE(co_await closes(pair->answerer));
  });
}

// The sanitizers' allocators copy on every growth and hold freed memory back,
// so the process's peak memory tells nothing about the reassembly there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// An endless run of FRAG_MORE fragments costs the receiver what it holds when
// the size bound stops it, not the two copies of a buffer grown by doubling. The
// bound is set so that a doubling buffer's last growth comes just below it.
TEST_F(LocalPairTest, FragmentFloodUpToTheBound_PeakMemoryNearTheBytesHeld) {
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    constexpr std::uint64_t kBound = 125'000'000;
    pair->answerer.set_max_frame_size(kBound);
    auto raw = co_await pair->offerer.data_channel();
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    auto received = std::make_shared<webrtc_test::Received>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   webrtc_test::receive_into(pair->answerer.clone(), received, Clock::now() + std::chrono::seconds(120)),
                   asio::detached);

    // From here on the peak counts anew.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t before = peer::status_kib("VmRSS");
    EXPECT_GT(before, 0u);
    if (before == 0) co_return;
    std::vector<std::uint8_t> more(kFragmentPayload + 1, 0x5A);
    more[0] = kFragMore;
    std::uint64_t sent = 0;
    while (!*received && sent <= kBound) {
      auto w = co_await raw->write(more, Clock::now() + std::chrono::seconds(30));
      if (!w || !*w) break;
      sent += kFragmentPayload;
    }
    EXPECT_TRUE(co_await eventually([&] { return received->has_value(); }, 60000));
    if (!*received) co_return;
    EXPECT_FALSE(**received);
    if (!**received) {
      EXPECT_EQ((*received)->error().message, "WebRTC reassembled message exceeded maximum frame size");
    }
    const std::uint64_t peak = (peer::status_kib("VmHWM") - before) * 1024;
    std::fprintf(stderr, "flood to %llu bytes: peak %llu bytes above the start\n",
                 static_cast<unsigned long long>(kBound), static_cast<unsigned long long>(peak));
    // Held: the bound. Beside it, room for what the stack has in flight.
    EXPECT_LT(peak, kBound + kBound / 10 + (16u << 20));
  });
}

#endif

TEST_F(LocalPairTest, SendOnAnOfferThatNeverOpens_TimesOut) {
  run([&]() -> awaitable<void> {
    for (const char* endpoint : {"", "webrtc://"}) {
      auto s = co_await connect(endpoint, 800, false);
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_EQ(s->state(), WebRTCConnState{});
      const auto start = Clock::now();
      auto r = co_await s->send(pattern(10, 1));
      const auto took = Clock::now() - start;
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
        EXPECT_EQ(r.error().message, "WebRTC connect timeout");
      }
      EXPECT_GE(took, std::chrono::milliseconds(750));
      // The permit was never taken: the stream stays usable for the next send.
      auto again = co_await s->send(pattern(10, 1));
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().message, "WebRTC connect timeout");
      }
    }
  });
}

TEST_F(LocalPairTest, SessionInUse_NeverHandedToASecondCaller) {
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    auto second = co_await connect(pair->offerer.local_endpoint(), 5000, false);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_NE(second->peer_connection(), pair->answerer.peer_connection());
    EXPECT_TRUE(capture.contains("Ignoring cached webrtc peer (relay_only false, wanted false)"));
    // A different relay choice never reuses an entry either.
    auto relay = co_await connect(pair->offerer.local_endpoint(), 5000, true);
    EXPECT_TRUE(relay);
    EXPECT_TRUE(capture.contains("Ignoring cached webrtc peer (relay_only false, wanted true)"));
  });
}

TEST_F(LocalPairTest, UntakenCachedSession_GoesToTheNextCaller) {
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto offer = co_await connect("", 5000, false);
    EXPECT_TRUE(offer);
    if (!offer) co_return;
    auto untaken = co_await untaken_setup(offer->local_endpoint());
    EXPECT_TRUE(untaken);
    if (!untaken) co_return;
    EXPECT_EQ(untaken->pending_handoffs(), 1u);
    auto taken = co_await connect(offer->local_endpoint(), 5000, false);
    EXPECT_TRUE(taken);
    if (!taken) co_return;
    EXPECT_TRUE(capture.contains("Start webrtc with cached peer"));
    EXPECT_EQ(taken->peer_connection(), untaken->peer_connection());
    EXPECT_TRUE(taken->handed_over());
    EXPECT_EQ(untaken->pending_handoffs(), 1u);
  });
}

TEST_F(LocalPairTest, OtherOfferWithTheSameCertificate_GetsItsOwnSession) {
  log::Capture capture;
  run([&]() -> awaitable<void> {
    // Both offers come from this process, so they carry one and the same fingerprint.
    auto first = co_await connect("", 5000, false);
    auto second = co_await connect("", 5000, false);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ(first->dtls_fingerprint(), second->dtls_fingerprint());
    EXPECT_NE(first->peer_connection(), second->peer_connection());
    auto untaken = co_await untaken_setup(first->local_endpoint());
    EXPECT_TRUE(untaken);
    if (!untaken) co_return;
    auto other = co_await connect(second->local_endpoint(), 5000, false);
    EXPECT_TRUE(other);
    if (!other) co_return;
    EXPECT_NE(other->peer_connection(), untaken->peer_connection());
    EXPECT_FALSE(capture.contains("Start webrtc with cached peer"));
  });
}

TEST_F(LocalPairTest, SimultaneousConnects_NeverShareOneSession) {
  run([&]() -> awaitable<void> {
    auto offer = co_await connect("", 5000, false);
    EXPECT_TRUE(offer);
    if (!offer) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::optional<Result<WebRTCStream>>> results(2);
    for (auto& slot : results) {
      asio::co_spawn(ex, [&slot, endpoint = offer->local_endpoint()]() -> awaitable<void> {
        slot = co_await connect(endpoint, 5000, false);
      }, asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return results[0] && results[1]; }));
    if (!results[0] || !results[1]) co_return;
    int ok = 0;
    for (auto& r : results) {
      if (*r) {
        ++ok;
      } else {
        EXPECT_EQ(r->error().message, "WebRTC session is already in use by another caller");
      }
    }
    EXPECT_GE(ok, 1);
    if (*results[0] && *results[1]) {
      EXPECT_NE((*results[0])->peer_connection(), (*results[1])->peer_connection());
    }
  });
}

TEST_F(LocalPairTest, CallerThatGivesUp_LeavesNoPeerRunning) {
  using namespace asio::experimental::awaitable_operators;
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto offer = co_await connect("", 5000, false);
    EXPECT_TRUE(offer);
    if (!offer) co_return;
    const auto before = session_cache_size();
    asio::steady_timer quick(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto raced = co_await (connect(offer->local_endpoint(), 5000, false) || quick.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);  // the caller stopped waiting
    EXPECT_TRUE(co_await eventually([&] { return capture.contains("WebRTC session removed key: answer:"); }));
    EXPECT_EQ(session_cache_size(), before);
  });
}

TEST_F(LocalPairTest, DroppingTheTakenStream_ClosesThePeerAndEmptiesTheCache) {
  log::Capture capture;
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    WebRTCStream watcher = pair->answerer.clone();
    EXPECT_FALSE(watcher.closes_on_drop());
    {
      WebRTCStream taken = std::move(pair->answerer);
    }
    EXPECT_TRUE(co_await closes(watcher));
    EXPECT_TRUE(co_await eventually([&] { return capture.contains("WebRTC session removed key: answer:"); }));
    // The other side sees its channel end.
    auto r = co_await pair->offerer.next_until(Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(!r || !*r);
  });
}

TEST_F(LocalPairTest, CloneSharesCellsButNotTheFingerprint) {
  run([&]() -> awaitable<void> {
    auto pair = co_await webrtc_test::opened_local_pair();
    if (!pair) co_return;
    WebRTCStream c = pair->offerer.clone();
    c.set_dtls_fingerprint("changed");
    EXPECT_NE(pair->offerer.dtls_fingerprint(), "changed");
    c.set_secured(true);
    EXPECT_TRUE(pair->offerer.secured());
    EXPECT_EQ(c.peer_connection(), pair->offerer.peer_connection());
    EXPECT_EQ(c.state(), pair->offerer.state());
  });
}

TEST_F(LocalPairTest, SendOutOfTime_ClosesAndHoldsTheGateUntilClosed) {
  run([&]() -> awaitable<void> {
    // 30 ms per phase: never enough for 16 MiB.
    auto pair = co_await webrtc_test::opened_local_pair(30);
    if (!pair) co_return;
    auto r = co_await pair->offerer.send(pattern(16u << 20, 5));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
      EXPECT_EQ(r.error().message, "WebRTC send timeout");
    }
    // The close task holds the permit: nothing else writes until the close is over.
    auto second = co_await pair->offerer.send(pattern(10, 6));
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().message, "WebRTC send gate timeout");
    }
    EXPECT_TRUE(co_await closes(pair->offerer));
    auto third = co_await pair->offerer.send(pattern(10, 7));
    EXPECT_FALSE(third);
    if (!third) {
      EXPECT_EQ(third.error().message, "WebRTC connection closed: closed");
    }
  });
}

TEST_F(LocalPairTest, CongestionControlSwitch_ClearedOnlyByExactlyY) {
  const std::pair<const char*, bool> cases[] = {{"y", true}, {"Y ", true}, {"", true}, {"N", true}, {"Y", false}};
  run([&]() -> awaitable<void> {
    for (auto [value, disabled] : cases) {
      config::Config2::set_option("allow-webrtc-congestion-control", value);
      auto s = co_await connect("", 1000, false);
      EXPECT_TRUE(s);
      EXPECT_EQ(sctp_congestion_control_disabled(), disabled) << '"' << value << '"';
    }
    config::Config2::set_option("allow-webrtc-congestion-control", "");
  });
}

TEST_F(LocalPairTest, RemoteOfferWithoutFingerprint_FailsBeforeAnyPeer) {
  run([&]() -> awaitable<void> {
    auto endpoint = encode_endpoint({SdpType::Offer, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
                                    false);
    auto s = co_await connect(*endpoint, 1000, false);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().message, "SDP fingerprint attribute not found");
    }
    auto bad = co_await connect("webrtc:/x", 1000, false);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().message, "Invalid WebRTC endpoint format");
    }
  });
}

// In a child process whose GStreamer sees no plug-ins at all.
TEST(MissingElementsTest, CheckNamesTheMissingElement) {
  if (std::getenv("ZX_WEBRTC_MISSING_CHILD")) {
    auto r = PeerConnection::check_elements();
    ASSERT_FALSE(r);
    std::printf("CHILD: %s\n", r.error().message.c_str());
    auto pc = PeerConnection::create({});
    ASSERT_FALSE(pc);
    return;
  }
  peer::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd_env = "ZX_WEBRTC_MISSING_CHILD=1";
  auto result = peer::run({"/usr/bin/env", cmd_env, "GST_PLUGIN_SYSTEM_PATH_1_0=" + dir.str(),
                           "GST_PLUGIN_PATH_1_0=" + dir.str(), "GST_REGISTRY_1_0=" + dir.str("registry.bin"),
                           self, "--gtest_filter=MissingElementsTest.CheckNamesTheMissingElement"},
                          std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("CHILD: GStreamer element \"webrtcbin\" is not installed; WebRTC is unavailable"),
            std::string::npos)
      << result.out;
}

TEST(IoRuntimeTest, TwoWorkersNamedWebrtcIo) {
  auto* a = io_runtime();
  auto* b = io_runtime();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(io_runtime_thread_name(), "webrtc-io");
  // The workers name themselves as they start.
  int named = 0;
  for (int tries = 0; tries < 200 && named != 2; ++tries) {
    if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    named = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      if (webrtc_test::read_file(entry.path() / "comm") == "webrtc-io\n") ++named;
    }
  }
  EXPECT_EQ(named, 2);
}

}  // namespace
}  // namespace qem_common::webrtc
