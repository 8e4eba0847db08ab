/*
 * Drives the WebSocket client stream over real loopback connections and checks payloads, error
 * texts, log lines and the remembered TLS choice. A test starts a peer process or scripted socket,
 * runs a coroutine to completion, and compares the strings or string lists it returned. Tests that
 * need an external peer skip themselves when it can't start. The TLS cache and trust settings are
 * process-wide, so the fixture resets them around each test, and within a test the order of
 * connections matters because one connection can leave a remembered TLS type for the next.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "connect_test_options.hpp"
#include "peer_async.hpp"
#include "peer_daemons.hpp"
#include "peer_scripted.hpp"
#include "qem_common/log.hpp"
#include "qem_common/tls/test_trust.hpp"
#include "qem_common/tls/tls_cache.hpp"
#include "qem_common/websocket/ws_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace tls = qem_common::tls;
using qem_common::Result;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::websocket::WsStream;

const std::filesystem::path kScript =
    std::filesystem::path(ZANDORIX_SOURCE_DIR) / "tests/integration/connect/ws_peer.py";

// Only a view: the string must stay alive until the awaited send has finished. Callers pass
// literals or a string held in the coroutine frame.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What one receive gave, as text: the payload, "<end>", or "error: " + message.
std::string show(const Result<std::optional<ByteBuffer>>& r) {
  // The order matters: the optional may be looked at only once the result is known to hold no
  // error. An empty payload gives "", which stays distinct from "<end>".
  if (!r) return "error: " + r.error().message;
  if (!*r) return "<end>";
  return std::string((*r)->view());
}

class WebSocketPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls::reset_tls_cache();
    // Nothing in this fixture creates that file, so certificates installed on the machine can't
    // make a handshake pass; a test that wants trust adds its own anchor.
    tls::testing::set_system_roots_file((dir_ / "no-system-roots.pem").string());
  }
  void TearDown() override {
    // These settings outlive the fixture object. TearDown also runs after a skip or a failed
    // ASSERT in the test body, so they don't leak into the next test.
    tls::testing::set_extra_trust_anchor_pem("");
    tls::testing::set_system_roots_file(std::nullopt);
    tls::reset_tls_cache();
  }
  peer::Daemon plain_peer() { return peer::start_ws_peer(dir_, kScript); }
  peer::Daemon tls_peer(bool self_signed) {
    std::string error;
    // The certificates are made on the first call and reused by later calls in the same test;
    // `error` stays empty when they already exist.
    if (pki_.ca_pem.empty()) pki_ = peer::make_test_pki(dir_, error);
    if (!error.empty()) {
      // A failure to make certificates travels as the skip reason of an otherwise default Daemon,
      // so callers handle it with the same check as a peer that didn't start.
      peer::Daemon d;
      d.skip = error;
      return d;
    }
    return peer::start_ws_peer(dir_, kScript,
                               self_signed ? std::pair{pki_.self_signed_cert, pki_.self_signed_key}
                                           : std::pair{pki_.server_cert, pki_.server_key});
  }
  std::vector<std::string> recorded_requests(const peer::Daemon& d) {
    // The log is found by the peer's port, which keeps several peers in one directory apart. If
    // the file is missing the stream fails to open and the result is an empty list.
    std::ifstream in(dir_ / ("ws-" + std::to_string(d.port) + ".jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  peer::TempDir dir_;
  peer::TestPki pki_;
  connect_test::ScopedOptions options_;
};

std::string url(const char* scheme, const peer::Daemon& d, const char* path) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(d.port) + path;
}

TEST_F(WebSocketPeerTest, Plain_SendsOnlyTheStandardHeadersAndEchoes) {
  auto d = plain_peer();
  if (!d) GTEST_SKIP() << d.skip;
  const auto u = url("ws", d, "/echo");
  // The lambda captures locals by reference, which holds because run_async returns the coroutine's
  // result before they go out of scope. An early co_return names the failed step, so the
  // comparison below prints it.
  auto out = peer::run_async([&]() -> asio::awaitable<std::string> {
    auto s = co_await WsStream::connect(u, 4000);
    if (!s) co_return "connect: " + s.error().message;
    EXPECT_EQ(s->send_timeout(), 4000u);
    EXPECT_EQ(s->remote_addr().port(), d.port);
    EXPECT_TRUE(s->remote_addr().address().is_loopback());
    auto sent = co_await s->send(bytes("binary payload"));
    if (!sent) co_return "send: " + sent.error().message;
    co_return show(co_await s->next());
  });
  EXPECT_EQ(out, "binary payload");
  const auto requests = recorded_requests(d);
  // Fatal on purpose of the next line, which indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  // One JSON line with the headers as a list of [name, value] pairs: five pairs plus the enclosing
  // list give the six opening brackets counted below.
  const auto& r = requests[0];
  EXPECT_NE(r.find("\"path\": \"/echo\""), std::string::npos) << r;
  // Pins the order of the headers as well as their values. The match stops at the opening quote of
  // the key, since that value differs for each connection.
  EXPECT_NE(r.find("[\"Host\", \"127.0.0.1:" + std::to_string(d.port) +
                   "\"], [\"Connection\", \"Upgrade\"], "
                   "[\"Upgrade\", \"websocket\"], [\"Sec-WebSocket-Version\", \"13\"], "
                   "[\"Sec-WebSocket-Key\", \""),
            std::string::npos)
      << r;
  // Five headers, nothing else: no User-Agent, no origin, no subprotocol, no extension.
  EXPECT_EQ(std::count(r.begin(), r.end(), '['), 6) << r;
  // A plain URL is never remembered.
  EXPECT_EQ(tls::get_cached_tls_type(url("wss", d, "")), std::nullopt);
}

TEST_F(WebSocketPeerTest, Receive_MessageKinds) {
  auto d = plain_peer();
  if (!d) GTEST_SKIP() << d.skip;
  // `want` lists the results of successive next() calls on one stream, and its length sets how
  // many calls are made. The "/close" row therefore also checks that asking again after the end
  // repeats "<end>", and "/drop" that the error is reported once and then becomes "<end>".
  struct Case {
    const char* path;
    bool sealed;
    std::vector<std::string> want;
  } cases[] = {
      {"/text-then-binary", false, {"txt", "bin"}},
      {"/ping-then-binary", false, {"after-ping"}},
      {"/close", false, {"bye", "<end>", "<end>"}},
      {"/drop", false, {"x", "error: WebSocket protocol error: ", "<end>"}},
      // Sealed: a text message is refused and the stream goes on; frames of 0 or 1
      // byte pass unopened.
      {"/text-then-binary",
       true,
       {"error: WebSocket text frame received after encryption was enabled",
        "error: decryption error"}},
      {"/tiny", true, {"", "\x07"}},
  };
  for (const auto& c : cases) {
    auto got = peer::run_async([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto s = co_await WsStream::connect(url("ws", d, c.path), 4000);
      if (!s) co_return std::vector<std::string>{"connect: " + s.error().message};
      // Sealing is switched on after the handshake and before the first receive, so it applies to
      // every frame the case looks at.
      if (c.sealed) {
        std::array<std::uint8_t, 32> key{};
        key.fill(7);
        s->set_seal_state(qem_common::tcp::SealState::single(key));
      }
      for (std::size_t i = 0; i < c.want.size(); ++i) out.push_back(show(co_await s->next()));
      co_return out;
    });
    // A failed connect returns a single element. Where one result is wanted the sizes still agree,
    // and the text comparison below catches it.
    ASSERT_EQ(got.size(), c.want.size()) << c.path;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Only the fixed prefix is compared for protocol errors; the detail that follows is left
      // open.
      if (c.want[i].starts_with("error: WebSocket protocol error: ")) {
        EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.path << ": " << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]) << c.path << " #" << i;
      }
    }
  }
}

TEST_F(WebSocketPeerTest, AbandonedReceives_LoseNothing) {
  auto d = plain_peer();
  if (!d) GTEST_SKIP() << d.skip;
  auto got = peer::run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto s = co_await WsStream::connect(url("ws", d, "/echo"), 4000);
    if (!s) co_return std::vector<std::string>{s.error().message};
    // Nothing is coming: the receive gives nothing at its deadline.
    out.push_back(show(
        co_await s->next_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))));
    // Send results are ignored here because a lost message shows up in the final comparison.
    for (const char* m : {"one", "two", "three"}) (void)co_await s->send(bytes(m));
    // Receives with deadlines already passed, retried until all three came, in order.
    for (int polls = 0; out.size() < 4 && polls < 100000; ++polls) {
      // A deadline one second in the past makes each call a poll that is abandoned when no message
      // is ready, the situation in which a partly read frame could get lost.
      auto r = co_await s->next_until(std::chrono::steady_clock::now() - std::chrono::seconds(1));
      // Errors are recorded as well as messages, so a failure counts towards the four entries and
      // ends up in the comparison; only an empty result is retried.
      if (!r || *r) {
        out.push_back(show(r));
      } else {
        // Yields to the event loop for a millisecond between polls so that data can arrive. With
        // the cap of 100000 polls, a missing message ends the loop after 100 seconds or a little
        // more.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"<end>", "one", "two", "three"}));
}

TEST_F(WebSocketPeerTest, Send_TimesOutWhenThePeerStopsReading) {
  auto d = plain_peer();
  if (!d) GTEST_SKIP() << d.skip;
  auto out = peer::run_async([&]() -> asio::awaitable<std::string> {
    auto s = co_await WsStream::connect(url("ws", d, "/noread"), 4000);
    if (!s) co_return s.error().message;
    // Replaces the 4000 ms that the stream took over from connect, so the blocked send fails
    // quickly.
    s->set_send_timeout(200);
    // 64 sends of 4 MiB offer 256 MiB in total, far more than socket buffers normally take in, so
    // a send has to wait once the peer stops reading.
    const std::string big(4 * 1024 * 1024, 'z');
    for (int i = 0; i < 64; ++i) {
      auto r = co_await s->send(bytes(big));
      if (!r) co_return r.error().message;
    }
    co_return "never blocked";
  });
  EXPECT_EQ(out, "deadline has elapsed");
}

TEST_F(WebSocketPeerTest, Tls_VerifiedChainIsRemembered) {
  auto d = tls_peer(false);
  if (!d) GTEST_SKIP() << d.skip;
  // Must come before the connect: the test CA is the one anchor that lets this chain verify.
  tls::testing::set_extra_trust_anchor_pem(pki_.ca_pem);
  qem_common::log::Capture capture;
  const auto u = url("wss", d, "/echo");
  auto out = peer::run_async([&]() -> asio::awaitable<std::string> {
    auto s = co_await WsStream::connect(u, 4000);
    if (!s) co_return s.error().message;
    (void)co_await s->send(bytes("over tls"));
    co_return show(co_await s->next());
  });
  EXPECT_EQ(out, "over tls");
  EXPECT_EQ(tls::get_cached_tls_type(u), tls::TlsType::BuiltinTls);
  // Turned on only after the connection, so the handshake above owes nothing to it.
  options_.set("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(u), false);
  EXPECT_EQ(capture.count("failed"), 0u);
}

// Gives "" on success and the error message otherwise. The stream is dropped when the coroutine
// ends, so what remains for the caller to inspect is the cache and the log.
std::string connect_only(const std::string& u, std::uint64_t ms = 4000) {
  return peer::run_async([&]() -> asio::awaitable<std::string> {
    auto s = co_await WsStream::connect(u, ms);
    co_return s ? std::string() : s.error().message;
  });
}

// The blocks run in order against shared cache and option state; each sets up what it needs before
// connecting.
TEST_F(WebSocketPeerTest, Tls_FallbackOrder) {
  auto d = tls_peer(true);
  if (!d) GTEST_SKIP() << d.skip;
  const auto u = url("wss", d, "/echo");

  {  // With the insecure fall-back: the second try accepts the certificate.
    options_.set("allow-insecure-tls-fallback", "Y");
    qem_common::log::Capture capture;
    EXPECT_EQ(connect_only(u), "");
    EXPECT_EQ(capture.count("trying the built-in TLS with invalid certificates accepted"), 1u);
    EXPECT_EQ(tls::get_cached_tls_type(u), tls::TlsType::BuiltinTls);
    EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(u), true);
    // Cleared so that the next count covers the second connection alone, which starts from the
    // remembered choice and needs no fall-back.
    capture.clear();
    EXPECT_EQ(connect_only(u), "");
    EXPECT_EQ(capture.count("trying"), 0u);
  }
  {  // Without it: built-in, then platform, both verifying; the error names the platform.
    // Drops the entry left by the first block, which would otherwise decide where the tries begin.
    tls::reset_tls_cache();
    options_.set("allow-insecure-tls-fallback", "N");
    qem_common::log::Capture capture;
    const auto error = connect_only(u);
    EXPECT_TRUE(error.starts_with("WebSocket error: ")) << error;
    EXPECT_EQ(capture.count("trying the platform TLS"), 1u);
    EXPECT_EQ(capture.count("with invalid certificates accepted"), 0u);
    EXPECT_EQ(capture.count("WebSocket connection failed with tls_type PlatformTls: " + u), 1u);
    EXPECT_EQ(tls::get_cached_tls_type(u), std::nullopt);
  }
  {  // Platform remembered with its flag false: one try, the final error.
    options_.set("allow-insecure-tls-fallback", "Y");
    // Seeds the cache by hand, since a failed connection leaves no entry behind.
    tls::upsert_tls_cache(u, tls::TlsType::PlatformTls, false);
    qem_common::log::Capture capture;
    EXPECT_TRUE(connect_only(u).starts_with("WebSocket error: "));
    EXPECT_EQ(capture.count("trying"), 0u);
    EXPECT_EQ(capture.count("tls_type PlatformTls"), 1u);
  }
  {  // Nothing remembered, option on: all four tries against a plain-text server.
    tls::reset_tls_cache();
    auto plain = plain_peer();
    ASSERT_TRUE(plain) << plain.skip;
    qem_common::log::Capture capture;
    EXPECT_TRUE(connect_only(url("wss", plain, "/echo")).starts_with("WebSocket error: "));
    // The first try logs no "trying" line, so four tries give three.
    EXPECT_EQ(capture.count("trying"), 3u);
  }
}

TEST_F(WebSocketPeerTest, Tls_TimeoutEndsAtOnceAndRemembersNothing) {
  peer::ScriptedPeer silent("", peer::ScriptedPeer::After::Hold, false);
  options_.set("allow-insecure-tls-fallback", "Y");
  const auto u = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws/id";
  qem_common::log::Capture capture;
  EXPECT_EQ(connect_only(u, 300), "deadline has elapsed");
  // One connection and no "trying" line show that a timeout ends the attempt, even though the
  // option would permit further tries.
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_EQ(capture.count("trying"), 0u);
  EXPECT_EQ(tls::get_cached_tls_type(u), std::nullopt);
}

TEST_F(WebSocketPeerTest, HttpAnswers_RedirectsAreNamed) {
  auto d = peer::start_nginx_status(dir_);
  if (!d) GTEST_SKIP() << d.skip;
  // A redirect gets the longer text with a hint about WebSocket support, while the 404 below keeps
  // the general "WebSocket error: " prefix.
  EXPECT_EQ(connect_only(url("ws", d, "/moved")),
            "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not "
            "support WebSocket.");
  EXPECT_EQ(connect_only(url("ws", d, "/ws/id")), "WebSocket error: HTTP error: 404 Not Found");
}

TEST_F(WebSocketPeerTest, BadUrls_FailAtOnce) {
  qem_common::log::Capture capture;
  EXPECT_EQ(connect_only("ws://"), "URL error: empty host");
  EXPECT_EQ(connect_only("not a url"), "URL error: relative URL without a base");
  // No log record at all: the URL is refused before any connection attempt is logged.
  EXPECT_EQ(capture.records().size(), 0u);
}

}  // namespace
