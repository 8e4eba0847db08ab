// The signed key exchange and the HTTP relay against fake_rendezvous.py, a
// rendezvous server written in Python (PyNaCl, protobuf) independently of our
// frame codec, sealing and message code. The fake prints "READY <port> <key>",
// serves one connection and then prints one JSON line of what it received.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "child_runner.hpp"
#include "connect_test_options.hpp"
#include "libzandorix/common/key_exchange.hpp"
#include "libzandorix/common/tcp_relay.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace common = libzandorix::common;
namespace rv = qem_common::rendezvous;
using qem_common::tcp::TcpFrameStream;

constexpr const char* kFake = ZANDORIX_SOURCE_DIR "/tests/unit/rendezvous_api/fake_rendezvous.py";

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> op) {
  io.restart();
  std::optional<T> result;
  asio::co_spawn(io, store_into(std::move(op), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

// Runs `op` only until its result is there: an abandoned read of the stream may
// still wait in the context, and it ends once the stream is dropped.
template <class T>
T run_until_result(asio::io_context& io, asio::awaitable<T> op) {
  io.restart();
  std::optional<T> result;
  asio::co_spawn(io, store_into(std::move(op), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  while (!result) io.run_one();
  return std::move(*result);
}

class FakeServerTest : public ::testing::Test {
 protected:
  // Starts the fake in `mode`; false (with a failure) when it did not come up.
  bool start(const std::string& mode, int http_status = 200) {
    if (!fake_.start({test_support::kPython, kFake, mode, std::to_string(http_status)},
                     "fake_rendezvous " + mode))
      return false;
    auto line = fake_.read_line(std::chrono::seconds(30));
    if (!line || !line->starts_with("READY ")) {
      ADD_FAILURE() << "fake did not start: " << line.value_or("(nothing)");
      return false;
    }
    const auto blank = line->find(' ', 6);
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6, blank - 6)));
    key_ = line->substr(blank + 1);
    return true;
  }

  // The fake's JSON record once it has ended.
  std::string record() {
    auto line = fake_.read_line(std::chrono::seconds(60));
    EXPECT_EQ(fake_.wait(std::chrono::seconds(30)), 0) << fake_.communicate().err;
    return line.value_or("");
  }

  asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

  asio::io_context io_;
  test_support::Child fake_;
  std::uint16_t port_ = 0;
  std::string key_;
};

bool has(const std::string& record, const std::string& part) {
  return record.find(part) != std::string::npos;
}

struct KxCase {
  const char* mode;
  // Empty: secured; "plain": false; otherwise the error text.
  const char* expected;
  const char* reply_version;  // in the fake's record when it got our reply
};

void PrintTo(const KxCase& c, std::ostream* os) { *os << c.mode; }

class KeyExchangeWithFake : public FakeServerTest,
                            public ::testing::WithParamInterface<KxCase> {};

TEST_P(KeyExchangeWithFake, OutcomeAndWhatTheServerSaw) {
  const auto& c = GetParam();
  ASSERT_TRUE(start(c.mode));
  auto client = run_coro(io_, TcpFrameStream::connect(endpoint(), std::nullopt, 5000));
  ASSERT_TRUE(client) << client.error().message;
  qem_common::stream::Stream stream(std::move(*client));
  auto r = run_coro(io_, common::establish_secure_channel(stream, key_, false));
  const std::string expected = c.expected;
  if (expected.empty()) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    // One sealed frame each way, then a second one from us: the counters keep step.
    rv::RendezvousMessage ping;
    ping.set_key_exchange(rv::KeyExchange{});
    ASSERT_TRUE(run_coro(io_, stream.send(ping)));
    auto frame = run_coro(io_, stream.next());
    ASSERT_TRUE(frame && frame->has_value());
    auto answer = rv::RendezvousMessage::merge_from((*frame)->to_vector());
    ASSERT_TRUE(answer && answer->http_proxy_response());
    const auto& body = answer->http_proxy_response()->body;
    EXPECT_EQ(std::string(body.begin(), body.end()), "sealed-pong");
    ASSERT_TRUE(run_coro(io_, stream.send(ping)));
    const auto rec = record();
    EXPECT_TRUE(has(rec, std::string("\"reply_version\": ") + c.reply_version)) << rec;
    EXPECT_TRUE(has(rec, "\"reply_key_sizes\": [32, 48]")) << rec;
    EXPECT_TRUE(has(rec, "\"reply_signed_params\": 0")) << rec;
    EXPECT_TRUE(has(rec, "\"sealed\": \"key_exchange\"")) << rec;
    EXPECT_TRUE(has(rec, "\"second\": \"key_exchange\"")) << rec;
  } else if (expected == "plain") {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    // Dropping our side ends the fake, which saw no reply.
    { [[maybe_unused]] auto gone = std::move(stream); }
    const auto rec = record();
    EXPECT_TRUE(has(rec, "\"reply\": null")) << rec;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, expected);
    { [[maybe_unused]] auto gone = std::move(stream); }
    const auto rec = record();
    EXPECT_TRUE(has(rec, "\"reply\": null")) << rec;  // nothing was sent back
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyExchangeWithFake,
    ::testing::Values(
        KxCase{"v0", "", "0"}, KxCase{"v1", "", "1"}, KxCase{"v5", "", "1"},
        KxCase{"high_params", "", "1"},
        KxCase{"zero_keys", "Handshake failed: invalid key exchange message", ""},
        KxCase{"two_keys", "Handshake failed: invalid key exchange message", ""},
        KxCase{"bad_signature", "Signature mismatch in key exchange", ""},
        KxCase{"short_key", "Wrong their public length in key exchange", ""},
        KxCase{"high_no_params", "Missing or invalid signed key exchange parameters", ""},
        KxCase{"params_bad_sig", "Missing or invalid signed key exchange parameters", ""},
        KxCase{"params_version", "Key exchange version or public key does not match its signature", ""},
        KxCase{"params_short_key", "Key exchange version or public key does not match its signature", ""},
        KxCase{"plain_first", "plain", ""}, KxCase{"close", "plain", ""}),
    [](const auto& info) { return std::string(info.param.mode); });

// The fake accepts and never sends: the wait for its offer ends after 18 s.
TEST_F(FakeServerTest, SilentServer_KeyExchangeTimesOut) {
  ASSERT_TRUE(start("silent"));
  auto client = run_coro(io_, TcpFrameStream::connect(endpoint(), std::nullopt, 5000));
  ASSERT_TRUE(client);
  qem_common::stream::Stream stream(std::move(*client));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_until_result(io_, common::establish_secure_channel(stream, key_, false));
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_GE(waited, std::chrono::milliseconds(17900));
  EXPECT_LT(waited, std::chrono::seconds(25));
  const auto t1 = std::chrono::steady_clock::now();
  { [[maybe_unused]] auto gone = std::move(stream); }
  io_.poll();  // the abandoned read ends with the closed socket
  const auto rec = record();
  // Dropping the stream after the time-out closes the connection at once.
  EXPECT_TRUE(has(rec, "\"closed_by_client\": true")) << rec;
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
}

class RelayWithFake : public FakeServerTest {
 protected:
  void use_fake() {
    options_.set("key", key_);
    options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(port_));
    options_.set("allow-websocket", "N");
    options_.erase("proxy-url");
    options_.set("api-server", "https://127.0.0.1:8443");
  }
  qem_common::Result<std::string> post(std::string url) {
    return run_coro(io_, common::post_via_tcp_proxy(std::move(url), R"({"a":1})", "X-A: b"));
  }
  connect_test::ScopedOptions options_;
};

// The fake forwards the request to its own HTTP server and returns the real
// status and body; a 500 is not looked at and the invalid byte is replaced.
TEST_F(RelayWithFake, SecuredPostReachesTheHttpServer) {
  for (const auto& [mode, status] : {std::pair{"v1", 200}, std::pair{"v0", 500}}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(start(mode, status));
    use_fake();
    auto r = post("https://api.example:8443/api/x?q=1#frag");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "answer:{\"a\":1}\xEF\xBF\xBD");
    const auto rec = record();
    EXPECT_TRUE(has(rec, R"("request": {"method": "POST", "path": "/api/x?q=1", )"
                         R"("headers": [["Content-Type", "application/json"], ["X-A", "b"]], )"
                         R"("body": "{\"a\":1}"})"))
        << rec;
    EXPECT_TRUE(has(rec, R"("http": [{"method": "POST", "path": "/api/x?q=1")")) << rec;
    EXPECT_TRUE(has(rec, R"(["X-A", "b"])")) << rec;
    EXPECT_TRUE(has(rec, R"("body": "{\"a\":1}")")) << rec;
  }
}

// An offer that does not verify ends the relay; the request never leaves, and the
// relay never falls back to the plain connection.
TEST_F(RelayWithFake, BadOffer_RequestNeverSent) {
  for (const auto& [mode, text] :
       {std::pair{"bad_signature", "Signature mismatch in key exchange"},
        std::pair{"two_keys", "Handshake failed: invalid key exchange message"},
        std::pair{"high_no_params", "Missing or invalid signed key exchange parameters"},
        std::pair{"params_version", "Key exchange version or public key does not match its signature"}}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(start(mode));
    use_fake();
    auto r = post("https://api.example/api/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, text);
    const auto rec = record();
    EXPECT_TRUE(has(rec, "\"reply\": null")) << rec;
    EXPECT_TRUE(has(rec, "\"http\": []")) << rec;
  }
}

// A server that offers no key exchange gets the request in the clear and answers it.
TEST_F(RelayWithFake, PlainServer_RelayGoesOnInTheClear) {
  ASSERT_TRUE(start("plain_first"));
  use_fake();
  auto r = post("https://api.example/api/x?q=1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "answer:{\"a\":1}\xEF\xBF\xBD");
  const auto rec = record();
  EXPECT_TRUE(has(rec, R"("reply": "http_proxy_request")")) << rec;
  EXPECT_TRUE(has(rec, R"("plain_request_path": "/api/x?q=1")")) << rec;
  EXPECT_TRUE(has(rec, R"("http": [{"method": "POST", "path": "/api/x?q=1")")) << rec;
}

// A sealed reply whose header announces 128 MiB is refused at the header: the relay
// stops reading at once, so the server gets rid of little of it before the
// connection ends (the socket buffers hold a few MiB at most).
TEST_F(RelayWithFake, HugeReply_RefusedAtItsHeader) {
  ASSERT_TRUE(start("huge_reply"));
  use_fake();
  auto r = post("https://api.example/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TCP proxy read error: Too big packet");
  const auto rec = record();
  EXPECT_TRUE(has(rec, R"("sealed": "http_proxy_request")")) << rec;
  const auto at = rec.find("\"huge_sent\": ");
  ASSERT_NE(at, std::string::npos) << rec;
  EXPECT_LT(std::stoull(rec.substr(at + 13)), std::uint64_t{32} << 20) << rec;
}

// Nothing listens on the port: the relay fails at its connect, well before any deadline.
TEST_F(RelayWithFake, ClosedPort_ConnectError) {
  ASSERT_TRUE(start("close"));
  const auto port = port_;
  { asio::ip::tcp::socket s(io_); s.connect(endpoint()); }  // lets the fake end
  record();
  options_.set("key", key_);
  options_.set("custom-rendezvous-server", "127.0.0.1:" + std::to_string(port));
  options_.set("allow-websocket", "N");
  options_.erase("proxy-url");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = post("https://api.example/api/x");
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
