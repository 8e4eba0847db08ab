/*
 * Checks which transport and route the socket client picks for a given target and set of options.
 * Each test sets options, wraps a connect call in a lambda and passes it to round_trip, which
 * opens the stream, sends one message to an echoing peer and returns the error, the transport, the
 * local address and the echoed bytes. Those bytes are compared with encoded_text_record(). The
 * fixture starts every test without a proxy and with WebSocket off, so a test turns on only what
 * it examines.
 */
#include <gtest/gtest.h>

#include "connect_test_options.hpp"
#include "peer_async.hpp"
#include "peer_daemons.hpp"
#include "peer_scripted.hpp"
#include "qem_common/log.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/socket_client/socket_client.hpp"

namespace {

namespace asio = boost::asio;
namespace sc = qem_common::socket_client;
using qem_common::rendezvous::RendezvousMessage;

// Built from the source directory macro, so the script is found whatever the working directory is.
const std::filesystem::path kScript =
    std::filesystem::path(ZANDORIX_SOURCE_DIR) / "tests/integration/connect/ws_peer.py";

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

struct RoundTrip {
  std::string error;  // "" on success
  // Filled in only after a successful connect, so an empty kind means that no stream was opened.
  std::string kind;   // "tcp", "websocket", "webrtc"
  boost::asio::ip::tcp::endpoint local;
  std::string echoed;
};

// Connects, sends one message whose payload is a text record, and reads what the
// echoing peer sends back (the same frame or message).
template <class Connect>
RoundTrip round_trip(Connect connect) {
  // `connect` is called inside the coroutine, so its awaitable is created and awaited there; what
  // the caller's lambda captured by reference stays alive until run_async returns.
  return peer::run_async([&]() -> asio::awaitable<RoundTrip> {
    RoundTrip out;
    auto s = co_await connect();
    if (!s) {
      out.error = s.error().message;
      co_return out;
    }
    out.kind = s->is_tcp() ? "tcp" : s->is_websocket() ? "websocket" : "webrtc";
    out.local = s->local_addr();
    RendezvousMessage m;
    // Index 17 selects the variant member with the text; encoded_text_record() must fill the same
    // one with the same words, or the echo comparisons fail.
    m.emplace<17>().text = "round trip";
    if (auto sent = co_await s->send(m); !sent) {
      out.error = "send: " + sent.error().message;
      co_return out;
    }
    // The result has two layers: the outer one holds a receive error, the inner one is empty when
    // no message came. Each gets its own text.
    auto r = co_await s->next_timeout(4000);
    if (!r)
      out.error = "receive: " + r.error().message;
    else if (!*r)
      out.error = "receive: nothing";
    else
      out.echoed = std::string((*r)->view());
    co_return out;
  });
}

std::string encoded_text_record() {
  RendezvousMessage m;
  m.emplace<17>().text = "round trip";
  auto bytes = m.write_to();
  return std::string(bytes->begin(), bytes->end());
}

class SocketClientPeerTest : public ::testing::Test {
 protected:
  // Clears the two options that steer routing, so a value set elsewhere cannot redirect a test
  // that expects direct TCP.
  void SetUp() override {
    options_.erase("proxy-url");
    options_.set("allow-websocket", "N");
  }
  peer::TempDir dir_;
  connect_test::ScopedOptions options_;
};

TEST_F(SocketClientPeerTest, Direct_TcpAndWebSocketChoice) {
  peer::EchoServer echo;
  auto r = round_trip([&] { return sc::connect(loopback(echo.port()), 4000); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.kind, "tcp");
  EXPECT_EQ(r.echoed, encoded_text_record());

  // Started after the TCP part, so those checks still run on a machine where the WebSocket peer
  // cannot start.
  auto ws = peer::start_ws_peer(dir_, kScript);
  if (!ws) GTEST_SKIP() << ws.skip;
  // A ws:// URL goes over WebSocket whatever the option says.
  r = round_trip([&] { return sc::connect("ws://" + loopback(ws.port) + "/echo", 4000); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.kind, "websocket");
  EXPECT_EQ(r.echoed, encoded_text_record());
  EXPECT_EQ(r.local.port(), ws.port);  // a WebSocket stream reports its peer

  // With the option on, an IP target of a relay port p is dialled at p + 2.
  options_.set("allow-websocket", "Y");
  options_.set("custom-rendezvous-server", "127.0.0.1:21116");
  // Subtracting 2 cancels the shift: with the peer on port 40002 the target names 40000, and the
  // client dials 40002.
  r = round_trip([&] { return sc::connect(loopback(ws.port - 2), 4000); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.kind, "websocket");

  // A target without a port stays on TCP and fails there.
  r = round_trip([&] { return sc::connect("127.0.0.1", 1000); });
  EXPECT_EQ(r.kind, "");
  EXPECT_FALSE(r.error.empty());
}

TEST_F(SocketClientPeerTest, Direct_Failures) {
  const auto closed = peer::free_port();
  auto r = round_trip([&] { return sc::connect_tcp(loopback(closed), std::nullopt, 1000); });
  EXPECT_EQ(r.error, "Failed to connect to " + loopback(closed));
  // The .invalid domain is reserved and does not resolve, so the error must differ from the one
  // for an address that refused the connection.
  r = round_trip([&] { return sc::connect_tcp("no-such-host.invalid:1", std::nullopt, 1000); });
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r.error.starts_with("Failed to connect to ")) << r.error;
  r = round_trip([&] { return sc::connect("webrtc://e30=", 1000); });
  EXPECT_FALSE(r.error.empty());
}

TEST_F(SocketClientPeerTest, Proxy_SettingsCredentialsWin) {
  peer::EchoServer echo;
  auto socks = peer::start_microsocks(dir_, std::pair{"bob", "hunter2"});
  if (!socks) GTEST_SKIP() << socks.skip;
  // The URL's credentials are wrong; the settings' pair replaces them.
  options_.set("proxy-url", "socks5://bob:wrong@" + loopback(socks.port));
  options_.set("proxy-username", "bob");
  options_.set("proxy-password", "hunter2");
  qem_common::log::Capture capture;
  auto r = round_trip([&] { return sc::connect_tcp(loopback(echo.port()), std::nullopt, 4000); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.kind, "tcp");
  EXPECT_EQ(r.echoed, encoded_text_record());
  // The stream's local address is that of the connection to the proxy.
  EXPECT_TRUE(r.local.address().is_loopback());
  EXPECT_NE(r.local.port(), 0);
  EXPECT_TRUE(capture.contains("Connect to proxy server"));
  EXPECT_TRUE(capture.contains("Connect to remote socket5 proxy server: " + loopback(socks.port)));
  // Both the settings' password and the one in the URL must stay out of the log.
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.message.find("hunter2"), std::string::npos) << rec.message;
    EXPECT_EQ(rec.message.find("wrong"), std::string::npos) << rec.message;
  }

  // A user name without a password keeps the URL's (wrong) credentials.
  options_.set("proxy-password", "");
  // The proxy's refusal proves that the URL's pair was sent: half a pair in the settings does not
  // override it.
  r = round_trip([&] { return sc::connect_tcp(loopback(echo.port()), std::nullopt, 4000); });
  EXPECT_EQ(r.error, "Password auth failure, code: 2");
}

// The echo server is up and could be reached directly, so an error here shows that no direct
// connection replaced the failed proxy.
TEST_F(SocketClientPeerTest, Proxy_NeverFallsBackToDirect) {
  peer::EchoServer echo;
  const auto closed = peer::free_port();
  options_.set("proxy-url", "http://" + loopback(closed));
  auto r = round_trip([&] { return sc::connect_tcp(loopback(echo.port()), std::nullopt, 1000); });
  EXPECT_EQ(r.error, "Connection refused");
  // The proxy port is still closed, yet the error is about the target, so a target without a port
  // is rejected before the proxy is dialled.
  r = round_trip([&] { return sc::connect_tcp("rs.example.com", std::nullopt, 1000); });
  EXPECT_EQ(r.error, "Target parse error: Target address is invalid: invalid address format");
  options_.set("proxy-url", "ftp://" + loopback(closed));
  r = round_trip([&] { return sc::connect_tcp(loopback(echo.port()), std::nullopt, 1000); });
  EXPECT_EQ(r.error, "The url is error: ftp");
}

TEST_F(SocketClientPeerTest, Proxy_HttpThroughTinyproxy) {
  peer::EchoServer echo;
  auto tp = peer::start_tinyproxy(dir_);
  if (!tp) GTEST_SKIP() << tp.skip;
  options_.set("proxy-url", "http://" + loopback(tp.port));
  // Uses connect where the other proxy tests use connect_tcp, to show that the general entry point
  // honours proxy-url too.
  auto r = round_trip([&] { return sc::connect(loopback(echo.port()), 4000); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.kind, "tcp");
  EXPECT_EQ(r.echoed, encoded_text_record());
}

}  // namespace
