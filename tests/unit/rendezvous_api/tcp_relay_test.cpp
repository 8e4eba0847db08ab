// The HTTP relay through the rendezvous server against an in-process loopback peer
// that runs the signed key exchange and answers one HttpProxyRequest.

#include "libzandorix/common/tcp_relay.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connect_test_options.hpp"
#include "libzandorix/common/api_server.hpp"
#include "qem_common/bytes_codec.hpp"
#include "qem_common/config/settings.hpp"
#include "qem_common/log.hpp"
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include "qem_common/tcp/seal_state.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace common = libzandorix::common;
namespace rv = qem_common::rendezvous;
using qem_common::tcp::TcpFrameStream;
using Bytes = std::vector<std::uint8_t>;

enum class Peer { Secured, NoKeyExchange, ErrorAnswer, CloseAfterKeyExchange };

struct PeerLog {
  std::optional<rv::HttpProxyRequest> request;
  bool saw_plain_request = false;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto_sign_keypair(sign_pk_.data(), sign_sk_.data());
    crypto_box_keypair(box_pk_.data(), box_sk_.data());
    std::string key(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(key.data(), key.size(), sign_pk_.data(), 32, sodium_base64_VARIANT_ORIGINAL);
    key.resize(key.size() - 1);
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    options_.set("key", key);
    options_.set("custom-rendezvous-server",
                 "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()));
    options_.set("allow-websocket", "N");
    options_.erase("proxy-url");
    options_.set("api-server", "https://127.0.0.1:8443");  // see ApiServer.UrlOnTheApiServer…
  }

  // A one-connection HTTP server answering `status` with `body`; counts requests.
  asio::awaitable<void> http_once(asio::ip::tcp::acceptor& a, int status, std::string body,
                                  int& requests) {
    auto sock = co_await a.async_accept(asio::use_awaitable);
    asio::streambuf buf;
    co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::use_awaitable);
    ++requests;
    const std::string reply = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
        body.size(), body);
    co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
  }

  // Runs the POST with fall-back until it ends (the peers may still wait).
  qem_common::Result<std::string> fallback_post(std::string url) {
    io_.restart();
    std::optional<qem_common::Result<std::string>> result;
    asio::co_spawn(io_, common::post_request_with_fallback(std::move(url), "{}", ""),
                   [&](std::exception_ptr, qem_common::Result<std::string> r) { result = std::move(r); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result && std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(100));
    return result ? std::move(*result) : qem_common::make_error("did not end");
  }

  asio::awaitable<void> peer(Peer mode, PeerLog& log) {
    auto raw = co_await acceptor_->async_accept(asio::use_awaitable);
    const auto local = raw.local_endpoint();
    TcpFrameStream s(qem_common::tcp::make_tcp_duplex(std::move(raw)), local);
    if (mode == Peer::NoKeyExchange) {
      rv::RendezvousMessage hello;
      hello.set_test_nat_response(rv::TestNatResponse{.port = 1, .cu = std::nullopt, .unknown_fields = {}});
      const auto bytes = *hello.write_to();
      co_await s.send(bytes);
      auto next = co_await s.next();
      if (!next || !next->has_value()) co_return;
      auto m = rv::RendezvousMessage::merge_from((*next)->to_vector());
      if (!m || !m->http_proxy_request()) co_return;
      log.saw_plain_request = true;
      log.request = *m->http_proxy_request();
      rv::HttpProxyResponse response;
      response.status = 200;
      response.body = Bytes{'p', 'l', 'a', 'i', 'n'};
      rv::RendezvousMessage out;
      out.set_http_proxy_response(response);
      const auto out_bytes = *out.write_to();
      co_await s.send(out_bytes);
      co_return;
    }
    rv::KeyExchange offer;
    Bytes signed_box(32 + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(signed_box.data(), &len, box_pk_.data(), 32, sign_sk_.data());
    offer.keys.push_back(signed_box);
    rv::RendezvousMessage m;
    m.set_key_exchange(offer);
    const auto offer_bytes = *m.write_to();
    co_await s.send(offer_bytes);
    auto reply = co_await s.next();
    if (!reply || !reply->has_value()) co_return;
    auto kx = rv::RendezvousMessage::merge_from((*reply)->to_vector());
    if (!kx || !kx->key_exchange() || kx->key_exchange()->keys.size() != 2) co_return;
    std::array<std::uint8_t, 32> session{};
    const std::array<std::uint8_t, 24> nonce{};
    if (crypto_box_open_easy(session.data(), kx->key_exchange()->keys[1].data(), 48, nonce.data(),
                             kx->key_exchange()->keys[0].data(), box_sk_.data()) != 0)
      co_return;
    s.set_seal_state(qem_common::tcp::SealState::single(session));
    auto frame = co_await s.next();
    // Closing only once the request is read makes an orderly end, not a reset
    // for bytes left unread.
    if (mode == Peer::CloseAfterKeyExchange) co_return;
    if (!frame || !frame->has_value()) co_return;
    auto request = rv::RendezvousMessage::merge_from((*frame)->to_vector());
    if (!request || !request->http_proxy_request()) co_return;
    log.request = *request->http_proxy_request();
    rv::HttpProxyResponse response;
    response.status = 500;
    response.body = Bytes{'o', 'k', 0xff};
    if (mode == Peer::ErrorAnswer) response.error = "boom";
    rv::RendezvousMessage out;
    out.set_http_proxy_response(response);
    const auto out_bytes = *out.write_to();
    co_await s.send(out_bytes);
  }

  // A plain server written on the bare socket: no key exchange, then, to the
  // request, a frame header announcing `announced` bytes, 1 KiB of them, and the end.
  asio::awaitable<void> announcing_peer(std::size_t announced, bool& request_seen) {
    namespace bc = qem_common::bytes_codec;
    auto sock = co_await acceptor_->async_accept(asio::use_awaitable);
    bc::BytesCodec codec;
    bc::ByteBuffer out;
    rv::RendezvousMessage hello;
    hello.set_test_nat_response(rv::TestNatResponse{.port = 1, .cu = std::nullopt, .unknown_fields = {}});
    const auto hello_bytes = *hello.write_to();
    if (!codec.encode(hello_bytes, out)) co_return;
    co_await asio::async_write(sock, asio::buffer(out.data(), out.size()), asio::use_awaitable);
    bc::ByteBuffer in(8192);
    while (true) {
      auto frame = codec.decode(in);
      if (!frame) co_return;
      if (*frame) break;
      in.reserve(8192);
      auto room = in.spare();
      boost::system::error_code ec;
      const std::size_t n = co_await sock.async_read_some(
          asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      in.commit(n);
    }
    request_seen = true;
    std::vector<std::uint8_t> reply(4 + 1024, 0);
    const auto head = static_cast<std::uint32_t>(announced << 2) | 3u;  // a 4-byte header
    for (int i = 0; i < 4; ++i) reply[i] = static_cast<std::uint8_t>(head >> (8 * i));
    co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
  }

  qem_common::Result<std::string> post(Peer mode, PeerLog& log, std::string url) {
    asio::co_spawn(io_, peer(mode, log), asio::detached);
    std::optional<qem_common::Result<std::string>> result;
    asio::co_spawn(io_, common::post_via_tcp_proxy(std::move(url), R"({"a":1})", "X-A: b"),
                   [&](std::exception_ptr, qem_common::Result<std::string> r) { result = std::move(r); });
    io_.run_for(std::chrono::seconds(30));
    return std::move(*result);
  }

  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  connect_test::ScopedOptions options_;
  std::array<std::uint8_t, 32> sign_pk_{}, box_pk_{}, box_sk_{};
  std::array<std::uint8_t, 64> sign_sk_{};
};

TEST_F(RelayTest, SecuredRequestAndAnswer) {
  PeerLog log;
  auto r = post(Peer::Secured, log, "https://api.example:8443/api/x?q=1#frag");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "ok\xEF\xBF\xBD");  // status 500 is not looked at; invalid UTF-8 replaced
  ASSERT_TRUE(log.request);
  EXPECT_EQ(log.request->method, "POST");
  EXPECT_EQ(log.request->path, "/api/x?q=1");
  ASSERT_EQ(log.request->headers.size(), 2u);
  EXPECT_EQ(log.request->headers[0].name, "Content-Type");
  EXPECT_EQ(log.request->headers[0].value, "application/json");
  EXPECT_EQ(log.request->headers[1].name, "X-A");
  EXPECT_EQ(log.request->headers[1].value, "b");
  EXPECT_EQ(std::string(log.request->body.begin(), log.request->body.end()), R"({"a":1})");
}

// A server whose first message is no key exchange is answered in the clear, as the
// API's own HTTP path to it is.
TEST_F(RelayTest, ServerWithoutKeyExchange_RelayGoesOnInTheClear) {
  PeerLog log;
  auto r = post(Peer::NoKeyExchange, log, "https://api.example/api/x?id=1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "plain");
  EXPECT_TRUE(log.saw_plain_request);
  ASSERT_TRUE(log.request);
  EXPECT_EQ(log.request->path, "/api/x?id=1");
}

// The path and query go out as the WHATWG URL rules read them, as the HTTP client
// sends them: dot segments resolved, backslashes as slashes in http(s), space, tab
// and non-ASCII handled; the fragment dropped.
TEST_F(RelayTest, RelayedPathFollowsTheWhatwgUrlRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example/a/./b/../c?x=1", "/a/c?x=1"},
      {"http://h/a b?q=a b#f", "/a%20b?q=a%20b"},
      {"http://h/\xC3\xA4?\xC3\xA4", "/%C3%A4?%C3%A4"},
      {"http://h\\x\\y", "/x/y"},
      {"http://h/%2e%2E/x", "/x"},
      {"http://h/p?'q", "/p?%27q"},
      {"http://h/a\tb\nc", "/abc"},
      {" http://h/x ", "/x"},
      {"http://h?", "/?"},
      {"http://h", "/"},
      {"foo://h/a/../b", "/b"},
  };
  for (const auto& [url, path] : cases) {
    SCOPED_TRACE(url);
    SetUp();
    PeerLog log;
    auto r = post(Peer::Secured, log, url);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(log.request);
    EXPECT_EQ(log.request->path, path);
    acceptor_.reset();
    io_.restart();
  }
}

// A URL that does not parse fails with the parser's error before any connection.
TEST_F(RelayTest, UnparsableUrl_ParserErrorAndNoConnection) {
  for (const auto& [url, text] : {std::pair{"/api/x", "relative URL without a base"},
                                  std::pair{"http://[::1/x", "invalid IPv6 address"},
                                  std::pair{"http://h:99999/", "invalid port number"}}) {
    SCOPED_TRACE(url);
    io_.restart();
    std::optional<qem_common::Result<std::string>> result;
    asio::co_spawn(io_, common::post_via_tcp_proxy(url, "{}", ""),
                   [&](std::exception_ptr, qem_common::Result<std::string> r) { result = std::move(r); });
    io_.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, text);
  }
  // Nothing connected: the listener's first connection is still to come.
  boost::system::error_code ec;
  acceptor_->non_blocking(true);
  asio::ip::tcp::socket s(io_);
  acceptor_->accept(s, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

// A reply frame over the HTTP client's body cap and its envelope is refused at its
// header, before its payload is waited for; one at the cap is still read (and here
// ends with the connection inside it).
TEST_F(RelayTest, ReplyFrameOverTheCap_RefusedAtItsHeader) {
  const std::pair<std::size_t, const char*> cases[] = {
      {common::kMaxRelayFrameBytes + 1, "TCP proxy read error: Too big packet"},
      {std::size_t{128} << 20, "TCP proxy read error: Too big packet"},
      {common::kMaxRelayFrameBytes, "TCP proxy read error: bytes remaining on stream"},
  };
  for (const auto& [announced, text] : cases) {
    SCOPED_TRACE(announced);
    SetUp();
    bool request_seen = false;
    asio::co_spawn(io_, announcing_peer(announced, request_seen), asio::detached);
    std::optional<qem_common::Result<std::string>> result;
    asio::co_spawn(io_, common::post_via_tcp_proxy("http://h/api/x", "{}", ""),
                   [&](std::exception_ptr, qem_common::Result<std::string> r) { result = std::move(r); });
    io_.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(result);
    EXPECT_TRUE(request_seen);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, text);
    acceptor_.reset();
    io_.restart();
  }
}

TEST_F(RelayTest, ErrorFieldAndClosedConnection) {
  PeerLog log;
  auto r = post(Peer::ErrorAnswer, log, "https://api.example/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TCP proxy error: boom");
  io_.restart();
  PeerLog log2;
  r = post(Peer::CloseAfterKeyExchange, log2, "https://api.example/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TCP proxy connection closed without response");
}

TEST_F(RelayTest, PostWithFallbackMatrix) {
  struct Case {
    const char* name;
    int status;            // of the HTTP server; 0: its port is closed
    const char* host;      // 127.0.0.1 is on the API server, localhost is not
    Peer relay;
    bool websocket, raw_tcp;
    std::string result;    // body, or "error"
    bool relayed;
    bool http_asked;
    std::string warning;   // beginning of the first warning, "" for none
  };
  const Case cases[] = {
      {"ok answer", 200, "127.0.0.1", Peer::Secured, false, false, "fine", false, true, ""},
      {"499 answer", 499, "127.0.0.1", Peer::Secured, false, false, "fine", false, true, ""},
      {"5xx relayed", 503, "127.0.0.1", Peer::Secured, false, false, "ok\xEF\xBF\xBD", true, true,
       "HTTP POST to http://127.0.0.1:PORT failed or 5xx (result: Ok(503)), trying TCP proxy fallback"},
      {"error relayed", 0, "127.0.0.1", Peer::Secured, false, false, "ok\xEF\xBF\xBD", true, false,
       "HTTP POST to http://127.0.0.1:PORT failed or 5xx (result: Err(\"CURLE_COULDNT_CONNECT(7): "},
      {"not the API server", 503, "localhost", Peer::Secured, false, false, "fine", false, true, ""},
      {"websocket selected", 503, "127.0.0.1", Peer::Secured, true, false, "fine", false, true, ""},
      {"raw tcp for api", 200, "127.0.0.1", Peer::Secured, false, true, "ok\xEF\xBF\xBD", true, false, ""},
      {"relay fails too", 503, "127.0.0.1", Peer::CloseAfterKeyExchange, false, false, "fine", false,
       true, "HTTP POST to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.websocket) options_.set("allow-websocket", "Y");
    auto& builtin = qem_common::config::BUILTIN_SETTINGS();
    if (c.raw_tcp) builtin.set("use-raw-tcp-for-api", "Y");
    asio::ip::tcp::acceptor http(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = http.local_endpoint().port();
    int requests = 0;
    if (c.status == 0) http.close();
    else asio::co_spawn(io_, http_once(http, c.status, "fine", requests), asio::detached);
    PeerLog log;
    asio::co_spawn(io_, peer(c.relay, log), asio::detached);
    qem_common::log::Capture capture;
    auto r = fallback_post(fmt::format("http://{}:{}/api/x", c.host, port));
    builtin.erase("use-raw-tcp-for-api");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(log.request.has_value(), c.relayed);
    EXPECT_EQ(requests > 0, c.http_asked);
    std::vector<std::string> warnings;
    for (const auto& rec : capture.records())
      if (rec.level == qem_common::log::Level::Warn) warnings.push_back(rec.message);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_FALSE(warnings.empty());
      std::string expect = c.warning;
      if (auto at = expect.find("PORT"); at != std::string::npos) expect.replace(at, 4, std::to_string(port));
      EXPECT_TRUE(warnings.front().starts_with(expect)) << warnings.front();
    }
    if (c.relay == Peer::CloseAfterKeyExchange) {
      ASSERT_EQ(warnings.size(), 2u);
      EXPECT_EQ(warnings[1], "TCP proxy fallback also failed: TCP proxy connection closed without response");
    }
    acceptor_.reset();
    io_.restart();
    io_.poll();
  }
}

TEST(ParseHeaderLine, Table) {
  auto names = [](std::string_view line) {
    std::vector<std::string> out;
    for (const auto& h : common::parse_header_line(line)) out.push_back(h.name + "=" + h.value);
    return out;
  };
  EXPECT_EQ(names(""), (std::vector<std::string>{"Content-Type=application/json"}));
  EXPECT_EQ(names("no separator"), (std::vector<std::string>{"Content-Type=application/json"}));
  EXPECT_EQ(names("X-A: b: c"), (std::vector<std::string>{"Content-Type=application/json", "X-A=b: c"}));
  EXPECT_EQ(names("content-TYPE: text/plain"), (std::vector<std::string>{"content-TYPE=text/plain"}));
}

}  // namespace
