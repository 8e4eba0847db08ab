/*
 * Checks how a tunnel is opened through an HTTP proxy with CONNECT: the request sent, the replies
 * accepted, and the error text for each way to fail. A ScriptedPeer plays the proxy: it sends a
 * fixed reply, then echoes, holds or closes, and records the requests it got. The tests go through
 * tunnel_through, which runs the coroutine and returns plain strings, so that the checks stay
 * outside asynchronous code. An empty error text stands for success throughout.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "peer_async.hpp"
#include "peer_scripted.hpp"
#include "qem_common/proxy/proxy_connect.hpp"

namespace {

namespace asio = boost::asio;
namespace proxy = qem_common::proxy;
using peer::ScriptedPeer;

proxy::Proxy http_proxy(std::uint16_t port, std::uint64_t ms = 3000) {
  return proxy::Proxy{
      proxy::ProxyScheme(proxy::ProxyScheme::Http{"127.0.0.1:" + std::to_string(port)}), ms};
}

// Opens a tunnel through the peer and, on success, reads `expect_first` bytes
// (what the far side sent first) and echoes "ping" once.
struct TunnelOutcome {
  std::string error;  // "" on success
  std::string first_bytes;
  std::string echoed;
};

TunnelOutcome tunnel_through(const proxy::Proxy& p, std::string target, std::size_t expect_first,
                             bool echo) {
  // The lambda captures the parameters by reference, which works because run_async hands back the
  // finished outcome before this function returns.
  return peer::run_async([&]() -> asio::awaitable<TunnelOutcome> {
    TunnelOutcome out;
    auto t = co_await proxy::open_tunnel(p, target, std::nullopt);
    if (!t) {
      out.error = t.error().message;
      co_return out;
    }
    // Also the limit for expect_first: the read below passes its own length with buf.data(), so
    // asking for more than 64 bytes would write past the buffer.
    std::string buf(64, '\0');
    // One read may bring only part of the bytes, so it repeats, each time asking just for what is
    // still missing; anything further stays in the stream for the echo. An error ends the loop and
    // leaves the shorter text for the test to compare.
    while (out.first_bytes.size() < expect_first) {
      auto r = co_await t->stream->read_some(
          asio::buffer(buf.data(), expect_first - out.first_bytes.size()));
      if (r.ec) break;
      out.first_bytes.append(buf.data(), r.bytes);
    }
    if (echo) {
      co_await t->stream->write_some(asio::buffer(std::string_view("ping")));
      while (out.echoed.size() < 4) {
        auto r = co_await t->stream->read_some(asio::buffer(buf));
        if (r.ec) break;
        out.echoed.append(buf.data(), r.bytes);
      }
    }
    co_return out;
  });
}

// Builds a valid reply head of exactly total bytes by padding one header. The status line has 17
// bytes, "X: " 3, and the two line ends 2 each, so 4096 needs 4096 - 24 = 4072 times 'a'. A total
// below 24 would wrap around, as the type is unsigned.
std::string head_of_size(std::size_t total) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::size_t pad = total - status.size() - 3 - 2 - 2;
  return status + "X: " + std::string(pad, 'a') + "\r\n\r\n";
}

TEST(HttpConnectTest, ReplyHeads) {
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += fmt::format("H{}: v\r\n", i);
  // Copied while sixteen still lacks its closing empty line; after the next statement the extra
  // header would land behind the end of the head.
  std::string seventeen = sixteen + "H16: v\r\n\r\n";
  sixteen += "\r\n";
  // The status line and each padding line have 16 bytes, so the loop stops at exactly 6000, well
  // past the limit of 4096.
  std::string bare_lf = "HTTP/1.1 200 OK\n";
  while (bare_lf.size() < 6000) bare_lf += "X-Pad: yyyyyyyy\n";
  struct Case {
    std::string name;
    std::string reply;
    ScriptedPeer::After after;
    std::string error;
    std::uint64_t ms = 3000;
  } cases[] = {
      {"200 established", "HTTP/1.1 200 Connection established\r\n\r\n", ScriptedPeer::After::Echo,
       ""},
      {"1.0 with headers", "HTTP/1.0 200 OK\r\nProxy-Agent: t\r\n\r\n", ScriptedPeer::After::Echo,
       ""},
      {"16 headers", sixteen, ScriptedPeer::After::Echo, ""},
      {"head of 4096 bytes", head_of_size(4096), ScriptedPeer::After::Echo, ""},
      {"head of 4097 bytes", head_of_size(4097), ScriptedPeer::After::Hold,
       "The maximum response header length is exceeded: 4097"},
      // Lines ended by a bare LF never end the head; the read stops one byte past
      // the limit instead of growing with whatever the proxy keeps sending.
      {"bare LF, long", bare_lf, ScriptedPeer::After::Hold,
       "The maximum response header length is exceeded: 4097"},
      {"bare LF, then close", "HTTP/1.1 200 OK\n\n", ScriptedPeer::After::Close,
       "The end of file is reached"},
      {"closed at once", "", ScriptedPeer::After::Close, "The end of file is reached"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       ScriptedPeer::After::Close, "The HTTP code is not equal 200: 407"},
      {"other 2xx", "HTTP/1.1 204 No Content\r\n\r\n", ScriptedPeer::After::Close,
       "The HTTP code is not equal 200: 204"},
      {"17 headers", seventeen, ScriptedPeer::After::Close, "HTTP parse error: too many headers"},
      {"bad version", "HTTP/2 200 OK\r\n\r\n", ScriptedPeer::After::Close,
       "HTTP parse error: invalid HTTP version"},
      {"lone CR before the status", "\r\rHTTP/1.1 200 OK\r\n\r\n", ScriptedPeer::After::Close,
       "HTTP parse error: invalid new line"},
      {"no status", "\r\n\r\n", ScriptedPeer::After::Close,
       "No HTTP code was found in the response"},
      {"not UTF-8", "HTTP/1.1 200 \xff\xfe\r\n\r\n", ScriptedPeer::After::Close,
       "IO Error: stream did not contain valid UTF-8"},
      {"no reply in time", "", ScriptedPeer::After::Hold, "deadline has elapsed", 300},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.reply, c.after);
    // "ping" is sent only where success is expected; after a failure there is no stream to send it
    // on.
    auto out = tunnel_through(http_proxy(peer.port(), c.ms), "10.1.2.3:21117", 0, c.error.empty());
    EXPECT_EQ(out.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(out.echoed, "ping") << c.name;
    }
    // ASSERT, because the next line reads the first element. The request is checked for failing
    // cases too: it must not depend on the reply.
    ASSERT_EQ(peer.requests().size(), 1u) << c.name;
    EXPECT_EQ(peer.requests()[0], "CONNECT 10.1.2.3:21117 HTTP/1.1\r\nHost: 10.1.2.3:21117\r\n\r\n")
        << c.name;
  }
}

// The greeting follows the head in the same reply, so the read that finds the end of the head may
// already have taken it in. The tunnel's stream must then give out those five bytes before
// anything newer.
TEST(HttpConnectTest, BytesRightBehindTheHead_AreReadFirst) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\nHELLO", ScriptedPeer::After::Echo);
  auto out = tunnel_through(http_proxy(peer.port()), "rs.example.com:21116", 5, true);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.first_bytes, "HELLO");
  EXPECT_EQ(out.echoed, "ping");
}

// The credentials go out with the first request, without waiting for a 407. An IPv6 target keeps
// its brackets in both the request line and the Host header. The outcomes of the two calls are
// ignored, as only what the peer received matters here.
TEST(HttpConnectTest, CredentialsAndTargets_ReachTheRequest) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n", ScriptedPeer::After::Close);
  auto p = http_proxy(peer.port());
  p.scheme.with_auth("alice", "s3cret");
  tunnel_through(p, "[2001:db8::9]:443", 0, false);
  tunnel_through(p, "rs.example.com:21116", 0, false);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "CONNECT [2001:db8::9]:443 HTTP/1.1\r\nHost: [2001:db8::9]:443\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  EXPECT_EQ(requests[1],
            "CONNECT rs.example.com:21116 HTTP/1.1\r\nHost: rs.example.com:21116\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
}

// Targets are checked before the proxy is contacted, so the peer shared by all three cases must
// see no connection at all, not just no request. In the last case the line breaks would otherwise
// end the request line early and add headers and a second request.
TEST(HttpConnectTest, BadTargets_SendNothing) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n", ScriptedPeer::After::Close);
  const std::pair<std::string, std::string> cases[] = {
      {"rs.example.com", "Target parse error: Target address is invalid: invalid address format"},
      {std::string(256, 'a') + ":1",
       "Target parse error: Target address is invalid: overlong domain"},
      {"a.example:80 HTTP/1.1\r\nX: y\r\n\r\nGET / HTTP/1.1\r\nHost: b:80",
       "Target parse error: Target address is invalid: invalid domain name"},
  };
  for (const auto& [target, error] : cases) {
    auto out = tunnel_through(http_proxy(peer.port()), target, 0, false);
    EXPECT_EQ(out.error, error);
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST(HttpConnectTest, UnreachableProxy_GivesTheSocketError) {
  // The temporary peer is destroyed at the end of this statement, which leaves a port number that
  // was valid a moment ago and now has no listener.
  const auto port = ScriptedPeer("", ScriptedPeer::After::Close).port();  // closed again
  auto out = tunnel_through(http_proxy(port), "10.1.2.3:1", 0, false);
  // The system's own text, without the "IO Error: " prefix that a failed name lookup gets in the
  // next test.
  EXPECT_EQ(out.error, "Connection refused");
}

TEST(HttpConnectTest, ProxyHostWithoutAddress_IsAnIoError) {
  // The top-level domain .invalid is reserved and never resolves. The resolver's wording differs
  // between systems, so only the prefix is compared.
  proxy::Proxy p{proxy::ProxyScheme(proxy::ProxyScheme::Http{"no-such-proxy.invalid:3128"}), 1000};
  auto out = tunnel_through(p, "10.1.2.3:1", 0, false);
  EXPECT_TRUE(out.error.starts_with("IO Error: ")) << out.error;
}

}  // namespace
