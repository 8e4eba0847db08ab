/*
 * Opens tunnels through real proxy daemons on loopback and compares the outcome with exact error
 * texts, log lines and remembered TLS choices. A test starts a daemon, builds a Proxy with
 * parsed() and hands it to tunnel_echo, which sends a message through the tunnel to an echo server
 * and returns an empty string or the error. Tests skip when their daemon cannot start. The HTTPS
 * tests also depend on process-wide state, the TLS cache and the trust settings, so their fixture
 * resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "connect_test_options.hpp"
#include "peer_async.hpp"
#include "peer_daemons.hpp"
#include "peer_scripted.hpp"
#include "qem_common/log.hpp"
#include "qem_common/proxy/proxy_connect.hpp"
#include "qem_common/tls/test_trust.hpp"

namespace {

namespace asio = boost::asio;
namespace proxy = qem_common::proxy;
namespace tls = qem_common::tls;
using proxy::ProxyScheme;

// Timeout in milliseconds given to each parsed proxy; the silent-proxy test lowers it on its own
// copy.
constexpr std::uint64_t kMs = 5000;

// Tunnels to `target` and checks the tunnel carries bytes both ways; "" on
// success, else the error text.
std::string tunnel_echo(const proxy::Proxy& p, const std::string& target) {
  // The coroutine borrows `p` and `target` by reference, which holds because run_async hands back
  // the finished result before this function returns.
  return peer::run_async([&]() -> asio::awaitable<std::string> {
    auto t = co_await proxy::open_tunnel(p, target, std::nullopt);
    if (!t) co_return t.error().message;
    const std::string_view msg = "hello through the tunnel";
    std::size_t sent = 0;
    // write_some may take only part of the buffer. If the first call takes 10 of the 24 bytes, the
    // next one starts at offset 10 and offers the other 14.
    while (sent < msg.size()) {
      auto w = co_await t->stream->write_some(asio::buffer(msg.substr(sent)));
      if (w.ec) co_return "write: " + w.ec.message();
      sent += w.bytes;
    }
    std::string got;
    std::string buf(256, '\0');
    // The echo may arrive in pieces, so reading goes on until 24 bytes are there; surplus bytes in
    // the last read are kept and make the comparison below fail.
    while (got.size() < msg.size()) {
      auto r = co_await t->stream->read_some(asio::buffer(buf));
      if (r.ec) co_return "read: " + r.ec.message();
      got.append(buf.data(), r.bytes);
    }
    if (got != msg) co_return "echo mismatch: " + got;
    boost::system::error_code ec;
    // Every peer here is on loopback, so this end of the connection must have a loopback address
    // and a real port.
    if (t->local_addr.port() == 0 || !t->local_addr.address().is_loopback())
      co_return "bad local address";
    co_return std::string();
  });
}

// Builds a Proxy from a URL that must parse, since the result is dereferenced either way. An
// explicit `auth` pair is applied after parsing; without one, only credentials written in the URL
// count.
proxy::Proxy parsed(const std::string& url, const peer::Credentials& auth = std::nullopt) {
  auto p = proxy::parse_proxy_url(url, kMs);
  EXPECT_TRUE(p.has_value()) << url;
  if (auth) p->scheme.with_auth(auth->first, auth->second);
  return *p;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- HTTP proxies -----------------------------------------------------------------

TEST(HttpProxyPeerTest, Tinyproxy_WithBasicAuth) {
  peer::TempDir dir;
  peer::EchoServer echo;
  auto tp = peer::start_tinyproxy(dir, std::pair{"alice", "s3cret"});
  if (!tp) GTEST_SKIP() << tp.skip;
  const auto url = "http://" + loopback(tp.port);
  // Capturing starts before the first tunnel, so the password search at the end covers the
  // accepted, refused and URL-credential attempts alike.
  qem_common::log::Capture capture;
  EXPECT_EQ(tunnel_echo(parsed(url, std::pair{"alice", "s3cret"}), loopback(echo.port())), "");
  // Without credentials the proxy answers 407, Proxy Authentication Required, and the status ends
  // up in the error text.
  EXPECT_EQ(tunnel_echo(parsed(url), loopback(echo.port())), "The HTTP code is not equal 200: 407");
  // tinyproxy answers a wrong password with 401 rather than 407.
  const auto wrong = tunnel_echo(parsed(url, std::pair{"alice", "wrong"}), loopback(echo.port()));
  EXPECT_TRUE(wrong == "The HTTP code is not equal 200: 407" ||
              wrong == "The HTTP code is not equal 200: 401")
      << wrong;
  // Credentials in the URL work the same way.
  EXPECT_EQ(tunnel_echo(parsed("http://alice:s3cret@" + loopback(tp.port)), loopback(echo.port())),
            "");
  EXPECT_TRUE(capture.contains("Connect to remote http proxy server: " + loopback(tp.port)));
  // The password was sent both as a separate pair and inside a URL; neither way may leave it in a
  // log message.
  for (const auto& r : capture.records())
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
}

TEST(HttpProxyPeerTest, Squid_TunnelsAndReportsRefusals) {
  peer::TempDir dir;
  peer::EchoServer echo;
  auto sq = peer::start_squid(dir);
  if (!sq) GTEST_SKIP() << sq.skip;
  // One Proxy value serves both attempts, so only the target differs between the success and the
  // refusal.
  const auto p = parsed("http://" + loopback(sq.port));
  EXPECT_EQ(tunnel_echo(p, loopback(echo.port())), "");
  // A target nobody listens on: squid answers 503.
  EXPECT_EQ(tunnel_echo(p, loopback(peer::free_port())), "The HTTP code is not equal 200: 503");
}

// ---- HTTPS proxies ----------------------------------------------------------------

class HttpsProxyPeerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once and the test body does not run, but TearDown still does,
  // so the resets there must cope with a half-finished setup.
  void SetUp() override {
    // The cache outlives a single test and decides which TLS stack is tried first, so an old entry
    // for a reused port would change the attempts counted below.
    tls::reset_tls_cache();
    pki_ = peer::make_test_pki(dir_, pki_error_);
    if (!pki_error_.empty()) GTEST_SKIP() << pki_error_;
    tp_ = peer::start_tinyproxy(dir_, std::pair{"alice", "s3cret"});
    if (!tp_) GTEST_SKIP() << tp_.skip;
    // The system store stands empty: only the test CA (and the compiled-in
    // authorities, which sign nothing here) can make a chain.
    tls::testing::set_system_roots_file((dir_ / "no-system-roots.pem").string());
  }
  // Undoes the process-wide trust overrides, including the CA that some tests add themselves; left
  // in place, they would decide certificate checks in later tests.
  void TearDown() override {
    tls::testing::set_extra_trust_anchor_pem("");
    tls::testing::set_system_roots_file(std::nullopt);
    tls::reset_tls_cache();
  }
  // Puts TLS in front of the running tinyproxy, so the pair acts as an HTTPS proxy. The flag picks
  // a certificate that signs itself or one issued by the test CA, which verifies only once a test
  // has added that CA as an anchor.
  peer::Daemon stunnel(bool self_signed) {
    return peer::start_stunnel(
        dir_, tp_.port, self_signed ? pki_.self_signed_chain_and_key : pki_.server_chain_and_key);
  }
  std::string key(const peer::Daemon& st) { return "https://" + loopback(st.port); }
  proxy::Proxy https(const peer::Daemon& st) {
    return parsed("https://" + loopback(st.port), std::pair{"alice", "s3cret"});
  }

  // Members are destroyed in reverse order, so the directory outlives the tinyproxy that was
  // started with it.
  peer::TempDir dir_;
  std::string pki_error_;
  peer::TestPki pki_;
  peer::Daemon tp_;
  peer::EchoServer echo_;
  connect_test::ScopedOptions options_;
};

TEST_F(HttpsProxyPeerTest, VerifiedChain_SucceedsAndIsRemembered) {
  // With the system store empty, this anchor alone lets the server chain verify.
  tls::testing::set_extra_trust_anchor_pem(pki_.ca_pem);
  auto st = stunnel(false);
  if (!st) GTEST_SKIP() << st.skip;
  // The fallback is allowed on purpose: the zero counts below then show that it was not needed,
  // rather than that it was forbidden.
  options_.set("allow-insecure-tls-fallback", "Y");
  qem_common::log::Capture capture;
  EXPECT_EQ(tunnel_echo(https(st), loopback(echo_.port())), "");
  // A missing entry reads as nullopt, so this equality also proves that the successful connect
  // stored one.
  EXPECT_EQ(tls::get_cached_tls_type(key(st)), tls::TlsType::BuiltinTls);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(key(st)), false);
  EXPECT_EQ(capture.count("falling back"), 0u);
  EXPECT_EQ(capture.count("retrying"), 0u);
  EXPECT_TRUE(capture.contains("Connect to remote https proxy server: " + loopback(st.port)));
}

TEST_F(HttpsProxyPeerTest, SelfSigned_WithInsecureFallback_AcceptsOnSecondAttempt) {
  // No test adds the CA here, and it would not help: this certificate is its own issuer, so
  // verification has to fail first.
  auto st = stunnel(true);
  if (!st) GTEST_SKIP() << st.skip;
  options_.set("allow-insecure-tls-fallback", "Y");
  qem_common::log::Capture capture;
  EXPECT_EQ(tunnel_echo(https(st), loopback(echo_.port())), "");
  // Exactly one retry, still on the built-in stack; the cache then records both that stack and the
  // accepted certificate.
  EXPECT_EQ(capture.count("retrying the built-in TLS with invalid certificates accepted"), 1u);
  EXPECT_EQ(tls::get_cached_tls_type(key(st)), tls::TlsType::BuiltinTls);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(key(st)), true);
  // The next connect starts from what was remembered: one attempt, no warning.
  capture.clear();
  EXPECT_EQ(tunnel_echo(https(st), loopback(echo_.port())), "");
  EXPECT_EQ(capture.count("retrying"), 0u);
}

// With the insecure retry forbidden, the built-in failure leads to the platform stack, which
// rejects the same certificate. Its error is the one returned, and since no attempt succeeded,
// nothing is remembered.
TEST_F(HttpsProxyPeerTest, SelfSigned_WithoutFallback_FailsOnPlatformToo) {
  auto st = stunnel(true);
  if (!st) GTEST_SKIP() << st.skip;
  options_.set("allow-insecure-tls-fallback", "N");
  qem_common::log::Capture capture;
  const auto error = tunnel_echo(https(st), loopback(echo_.port()));
  EXPECT_TRUE(error.starts_with("The native tls error: ")) << error;
  EXPECT_EQ(capture.count("falling back to the platform TLS"), 1u);
  EXPECT_EQ(capture.count("retrying"), 0u);
  EXPECT_EQ(tls::get_cached_tls_type(key(st)), std::nullopt);
}

// Seeds the cache before each connect to show that a remembered entry fixes both the stack and the
// certificate policy, even with the fallback option on.
TEST_F(HttpsProxyPeerTest, RememberedKinds_TakeNoOtherStack) {
  auto st = stunnel(true);
  if (!st) GTEST_SKIP() << st.skip;
  options_.set("allow-insecure-tls-fallback", "Y");

  // Built-in remembered without accepting invalid certificates: one attempt, one
  // error line, its error returned.
  tls::upsert_tls_cache(key(st), tls::TlsType::BuiltinTls, false);
  qem_common::log::Capture capture;
  auto error = tunnel_echo(https(st), loopback(echo_.port()));
  // The prefix tells which stack failed: "IO Error: " comes from the built-in one, "The native tls
  // error: " from the platform one.
  EXPECT_TRUE(error.starts_with("IO Error: ")) << error;
  EXPECT_EQ(capture.count("falling back"), 0u);
  EXPECT_EQ(capture.count("retrying"), 0u);
  EXPECT_EQ(capture.count("failed: IoError("), 1u);

  // Platform remembered: it runs at once, and accepts the certificate when told to.
  capture.clear();
  // Replaces the entry under the same key, so each connect below obeys the latest upsert and the
  // order of these steps matters.
  tls::upsert_tls_cache(key(st), tls::TlsType::PlatformTls, true);
  EXPECT_EQ(tunnel_echo(https(st), loopback(echo_.port())), "");
  // A built-in attempt against this certificate would have failed and been logged, so a zero count
  // shows that none was made first.
  EXPECT_EQ(capture.count("built-in TLS failed"), 0u);
  tls::upsert_tls_cache(key(st), tls::TlsType::PlatformTls, false);
  error = tunnel_echo(https(st), loopback(echo_.port()));
  EXPECT_TRUE(error.starts_with("The native tls error: ")) << error;
  EXPECT_EQ(capture.count("built-in TLS failed"), 0u);

  // Plain makes no sense for an https URL, so such an entry must give an error instead of a
  // working tunnel.
  tls::upsert_tls_cache(key(st), tls::TlsType::Plain, false);
  EXPECT_EQ(tunnel_echo(https(st), loopback(echo_.port())),
            "Unreachable, TlsType::Plain in HTTPS proxy");
}

TEST_F(HttpsProxyPeerTest, PlatformStack_TrustsTheSystemStoreAndTheTestAnchor) {
  tls::testing::set_extra_trust_anchor_pem(pki_.ca_pem);
  auto st = stunnel(false);
  if (!st) GTEST_SKIP() << st.skip;
  // Without this entry the built-in stack would go first and succeed, and the platform stack would
  // never be exercised. Passing false means that success has to come from the trusted CA, not from
  // a waived check.
  tls::upsert_tls_cache(key(st), tls::TlsType::PlatformTls, false);
  EXPECT_EQ(tunnel_echo(https(st), loopback(echo_.port())), "");
  EXPECT_EQ(tls::get_cached_tls_type(key(st)), tls::TlsType::PlatformTls);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(key(st)), false);
}

// ---- SOCKS5 -----------------------------------------------------------------------

TEST(Socks5PeerTest, Microsocks_TargetsAndAuthentication) {
  peer::TempDir dir;
  peer::EchoServer echo;
  auto open = peer::start_microsocks(dir);
  // Two servers run side by side, one open and one that demands a password, so the same client
  // code meets both kinds of method negotiation.
  auto locked = peer::start_microsocks(dir, std::pair{"bob", "hunter2"});
  if (!open) GTEST_SKIP() << open.skip;
  if (!locked) GTEST_SKIP() << locked.skip;
  const auto open_url = "socks5://" + loopback(open.port);
  const auto locked_url = "socks5://" + loopback(locked.port);

  EXPECT_EQ(tunnel_echo(parsed(open_url), loopback(echo.port())), "");
  // A host name target, as opposed to the literal IPv4 and IPv6 addresses around it.
  EXPECT_EQ(tunnel_echo(parsed(open_url), "localhost:" + std::to_string(echo.port())), "");
  if (echo.has_v6()) {
    EXPECT_EQ(tunnel_echo(parsed(open_url), "[::1]:" + std::to_string(echo.port())), "");
  }
  // The proxy itself is up; the refusal concerns the target and reaches the client through the
  // proxy's reply.
  EXPECT_EQ(tunnel_echo(parsed(open_url), loopback(peer::free_port())), "Connection refused");

  EXPECT_EQ(tunnel_echo(parsed(locked_url, std::pair{"bob", "hunter2"}), loopback(echo.port())),
            "");
  EXPECT_EQ(
      tunnel_echo(parsed("socks5://bob:hunter2@" + loopback(locked.port)), loopback(echo.port())),
      "");
  EXPECT_EQ(tunnel_echo(parsed(locked_url, std::pair{"bob", "wrong"}), loopback(echo.port())),
            "Password auth failure, code: 2");  // microsocks' failure status
  // Without a pair the client has no password method to offer, so the exchange ends at method
  // selection, before any password is checked.
  EXPECT_EQ(tunnel_echo(parsed(locked_url), loopback(echo.port())), "No acceptable auth methods");
  // SOCKS5 password authentication stores each length in one byte and needs at least one
  // character, so 0 is the first length too short and 256 the first too long.
  EXPECT_EQ(tunnel_echo(parsed(locked_url, std::pair{"", "x"}), loopback(echo.port())),
            "Invalid auth values: username length should between 1 to 255");
  EXPECT_EQ(tunnel_echo(parsed(locked_url, std::pair{"bob", std::string(256, 'p')}),
                        loopback(echo.port())),
            "Invalid auth values: password length should between 1 to 255");
}

TEST(Socks5PeerTest, Dante_TunnelsAndReportsRefusals) {
  peer::TempDir dir;
  peer::EchoServer echo;
  auto d = peer::start_danted(dir);
  if (!d) GTEST_SKIP() << d.skip;
  const auto url = "socks5://" + loopback(d.port);
  EXPECT_EQ(tunnel_echo(parsed(url), loopback(echo.port())), "");
  EXPECT_EQ(tunnel_echo(parsed(url), loopback(peer::free_port())), "Connection refused");
}

TEST(Socks5PeerTest, Dante_UserNameMethod) {
  peer::TempDir dir;
  peer::EchoServer echo;
  auto d = peer::start_danted(dir, std::pair{"zsocks", "pa55word"});
  if (!d) GTEST_SKIP() << d.skip;
  const auto url = "socks5://" + loopback(d.port);
  EXPECT_EQ(tunnel_echo(parsed(url, std::pair{"zsocks", "pa55word"}), loopback(echo.port())), "");
  // rfind with position 0 returns 0 only if the text starts with the prefix; the status number
  // after it is the daemon's own choice and is left open.
  EXPECT_EQ(tunnel_echo(parsed(url, std::pair{"zsocks", "wrong"}), loopback(echo.port()))
                .rfind("Password auth failure, code: ", 0),
            0u);
  EXPECT_EQ(tunnel_echo(parsed(url), loopback(echo.port())), "No acceptable auth methods");
}

TEST(Socks5PeerTest, SilentProxy_EndsAtTheDeadline) {
  // Accepts the connection but has an empty script and holds the line open, so the client sees
  // neither an answer nor a close.
  peer::ScriptedPeer silent("", peer::ScriptedPeer::After::Hold, false);
  auto p = parsed("socks5://" + loopback(silent.port()));
  // Cut from 5000 so the test ends soon. The target is never contacted, since the proxy does not
  // get past its silence.
  p.ms_timeout = 300;
  EXPECT_EQ(tunnel_echo(p, "10.1.2.3:1"), "deadline has elapsed");
}

}  // namespace
