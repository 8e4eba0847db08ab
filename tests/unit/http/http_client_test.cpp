// The HTTP clients against real peers on loopback: nginx over TLS with the two
// stacks trusting different test CAs, redirect chains, compressed bodies, and
// tinyproxy, stunnel (HTTPS proxy) and microsocks with credentials.

#include "libzandorix/qems_http/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "connect_test_options.hpp"
#include "http_peers.hpp"
#include "raw_http_peer.hpp"
#include "libzandorix/common/http_post.hpp"
#include "peer_daemons.hpp"
#include "qem_common/log.hpp"
#include "qem_common/tls/test_trust.hpp"
#include "qem_common/tls/tls_cache.hpp"

namespace {

namespace hc = libzandorix::qems_http::http_client;
namespace asio = boost::asio;
using qem_common::tls::TlsType;

template <class T>
T run_async(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

std::string text_of_size(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "zandorix compressible line of text\n";
  s.resize(n);
  return s;
}

std::string zstd_compress(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new peer::TempDir;
    other_dir_ = new peer::TempDir;  // the second CA's files must not replace the first's
    pki_a_ = new peer::TestPki;
    pki_b_ = new peer::TestPki;
    std::string error;
    *pki_a_ = peer::make_test_pki(*dir_, error);
    ASSERT_TRUE(error.empty()) << error;
    *pki_b_ = peer::make_test_pki(*other_dir_, error);
    ASSERT_TRUE(error.empty()) << error;
    nginx_ = new http_test::Nginx;
    ASSERT_TRUE(http_test::start_nginx(*nginx_, *dir_, pki_a_->server_cert, pki_a_->server_key,
                                       kPlainText(), zstd_compress(kPlainText())))
        << nginx_->error;
  }
  static void TearDownTestSuite() {
    delete nginx_;  // stopped before its folder goes
    delete pki_a_;
    delete pki_b_;
    delete other_dir_;
    delete dir_;
    nginx_ = nullptr;
    pki_a_ = pki_b_ = nullptr;
    dir_ = other_dir_ = nullptr;
  }

  void SetUp() override {
    qem_common::tls::reset_tls_cache();
    options_.set("allow-insecure-tls-fallback", "Y");
    trust(true, true);
  }
  void TearDown() override {
    hc::testing::set_builtin_trust_override(std::nullopt);
    qem_common::tls::testing::set_system_roots_file(std::nullopt);
    qem_common::tls::reset_tls_cache();
  }

  // Which stack trusts the CA that signed nginx's certificate; the other trusts
  // an unrelated CA.
  static void trust(bool builtin_trusts_server, bool platform_trusts_server) {
    hc::testing::set_builtin_trust_override(builtin_trusts_server ? pki_a_->ca_pem
                                                                  : pki_b_->ca_pem);
    qem_common::tls::testing::set_system_roots_file(
        (platform_trusts_server ? pki_a_->ca_cert : pki_b_->ca_cert).string());
  }

  static const std::string& kPlainText() {
    static const std::string text = text_of_size(20000);
    return text;
  }

  static std::string closed_port_url() {
    return fmt::format("https://127.0.0.1:{}/", peer::free_port());
  }

  static std::vector<std::string> warnings(const qem_common::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.level == qem_common::log::Level::Warn || r.level == qem_common::log::Level::Error)
        out.push_back(r.message);
    return out;
  }

  static peer::TempDir* dir_;
  static peer::TempDir* other_dir_;
  static peer::TestPki* pki_a_;
  static peer::TestPki* pki_b_;
  static http_test::Nginx* nginx_;
  connect_test::ScopedOptions options_;
};

peer::TempDir* HttpClientTest::dir_ = nullptr;
peer::TempDir* HttpClientTest::other_dir_ = nullptr;
peer::TestPki* HttpClientTest::pki_a_ = nullptr;
peer::TestPki* HttpClientTest::pki_b_ = nullptr;
http_test::Nginx* HttpClientTest::nginx_ = nullptr;

// ---------------------------------------------------------------------------
// Result codes: which failures count as "could not send the request".

TEST(CurlCodeTable, EveryRowClassifiesAsListed) {
  struct Row {
    CURLcode code;
    bool send_failure;
  };
  const Row rows[] = {
      {CURLE_COULDNT_RESOLVE_PROXY, true}, {CURLE_COULDNT_RESOLVE_HOST, true},
      {CURLE_COULDNT_CONNECT, true},       {CURLE_OPERATION_TIMEDOUT, true},
      {CURLE_SSL_CONNECT_ERROR, true},     {CURLE_PEER_FAILED_VERIFICATION, true},
      {CURLE_SSL_CERTPROBLEM, true},       {CURLE_SSL_CIPHER, true},
      {CURLE_SSL_CACERT_BADFILE, true},    {CURLE_SSL_ISSUER_ERROR, true},
      {CURLE_SEND_ERROR, true},            {CURLE_RECV_ERROR, true},
      {CURLE_GOT_NOTHING, true},           {CURLE_PROXY, true},
      {CURLE_SSL_ENGINE_NOTFOUND, true},   {CURLE_SSL_CLIENTCERT, true},
      {CURLE_OK, false},                   {CURLE_UNSUPPORTED_PROTOCOL, false},
      {CURLE_FAILED_INIT, false},          {CURLE_URL_MALFORMAT, false},
      {CURLE_NOT_BUILT_IN, false},         {CURLE_WEIRD_SERVER_REPLY, false},
      {CURLE_HTTP2, false},                {CURLE_PARTIAL_FILE, false},
      {CURLE_HTTP_RETURNED_ERROR, false},  {CURLE_WRITE_ERROR, false},
      {CURLE_READ_ERROR, false},           {CURLE_OUT_OF_MEMORY, false},
      {CURLE_RANGE_ERROR, false},          {CURLE_BAD_DOWNLOAD_RESUME, false},
      {CURLE_FUNCTION_NOT_FOUND, false},   {CURLE_ABORTED_BY_CALLBACK, false},
      {CURLE_BAD_FUNCTION_ARGUMENT, false}, {CURLE_TOO_MANY_REDIRECTS, false},
      {CURLE_BAD_CONTENT_ENCODING, false}, {CURLE_FILESIZE_EXCEEDED, false},
  };
  EXPECT_EQ(std::size(rows), hc::curl_code_table().size());
  for (const auto& row : rows) {
    SCOPED_TRACE(curl_easy_strerror(row.code));
    EXPECT_EQ(hc::is_send_failure_code(row.code), row.send_failure);
    EXPECT_EQ(hc::HttpError(row.code, "x").is_send_failure(), row.send_failure);
    // Once a response head arrived, nothing is a failure to send.
    EXPECT_FALSE(hc::HttpError(row.code, "x", true).is_send_failure());
  }
  EXPECT_FALSE(hc::is_send_failure_code(CURLE_LOGIN_DENIED));  // not in the table
  EXPECT_FALSE(hc::HttpError(hc::HttpError::kConfigError, "proxy").is_send_failure());
  EXPECT_EQ(hc::HttpError(CURLE_COULDNT_CONNECT, "refused").debug(),
            "CURLE_COULDNT_CONNECT(7): refused");
}

TEST(UrlForLog, KeepsSchemeAndHostOnly) {
  EXPECT_EQ(hc::url_for_log("https://user:secret@api.example:8443/api/x?token=1"),
            "https://api.example:8443");
  EXPECT_EQ(hc::url_for_log("http://h/p"), "http://h");
}

// ---------------------------------------------------------------------------
// Client settings.

TEST_F(HttpClientTest, DefaultsAcceptAndEncodingWithoutUserAgent) {
  auto client = hc::create_http_client(TlsType::BuiltinTls, false);
  hc::Request req;
  req.url = nginx_->https("/echo");
  auto r = client.execute(req);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[][][*/*][gzip, zstd][]");
}

TEST_F(HttpClientTest, GzipAndZstdBodiesAreDecoded) {
  for (const std::string path : {"/text", "/zstd"}) {
    SCOPED_TRACE(path);
    auto client = hc::create_http_client(TlsType::Plain, false);
    hc::Request req;
    req.url = nginx_->http(path);
    auto r = client.execute(req);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_NE(r->header("Content-Encoding"), nullptr);
    EXPECT_EQ(*r->header("Content-Encoding"), path == "/text" ? "gzip" : "zstd");
    EXPECT_EQ(r->body, kPlainText());
  }
}

TEST_F(HttpClientTest, TenRedirectsFollowedEleventhFails) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    hc::Request ten;
    ten.url = nginx_->http("/hop/10");
    hc::Request eleven;
    eleven.url = nginx_->http("/hop/11");
    hc::HttpResult<hc::Response> ok = std::unexpected(hc::HttpError(0, ""));
    hc::HttpResult<hc::Response> too_many = ok;
    if (async) {
      auto client = hc::create_http_client_async(TlsType::Plain, false);
      ok = run_async(client.execute(ten));
      too_many = run_async(client.execute(eleven));
    } else {
      auto client = hc::create_http_client(TlsType::Plain, false);
      ok = client.execute(ten);
      too_many = client.execute(eleven);
    }
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(ok->body, "arrived");
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().code(), CURLE_TOO_MANY_REDIRECTS);
    EXPECT_FALSE(too_many.error().is_send_failure());
  }
}

TEST_F(HttpClientTest, PlainKindVerifiesEvenWhenAskedToAcceptInvalid) {
  trust(true, false);  // the platform stack, which Plain keeps, does not trust nginx
  auto client = hc::create_http_client(TlsType::Plain, true);
  EXPECT_FALSE(client.accepts_invalid_certs());
  hc::Request req;
  req.url = nginx_->https("/echo");
  auto r = client.execute(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_send_failure()) << r.error().debug();
}

TEST_F(HttpClientTest, StacksTrustTheirOwnStores) {
  struct Case {
    bool builtin_trusts, platform_trusts;
    TlsType kind;
    bool accept_invalid;
    bool ok;
  };
  const Case cases[] = {
      {true, false, TlsType::BuiltinTls, false, true},
      {false, true, TlsType::BuiltinTls, false, false},
      {false, true, TlsType::PlatformTls, false, true},
      {true, false, TlsType::PlatformTls, false, false},
      {false, false, TlsType::PlatformTls, true, true},
      {false, false, TlsType::BuiltinTls, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} builtin={} platform={} accept={}",
                             qem_common::tls::tls_type_name(c.kind), c.builtin_trusts,
                             c.platform_trusts, c.accept_invalid));
    trust(c.builtin_trusts, c.platform_trusts);
    hc::Request req;
    req.url = nginx_->https("/echo");
    auto blocking = hc::create_http_client(c.kind, c.accept_invalid).execute(req);
    auto async = run_async(hc::create_http_client_async(c.kind, c.accept_invalid).execute(req));
    EXPECT_EQ(blocking.has_value(), c.ok);
    EXPECT_EQ(async.has_value(), c.ok);
    if (!c.ok && !blocking) {
      EXPECT_TRUE(blocking.error().is_send_failure());
    }
  }
}

TEST_F(HttpClientTest, BuiltinStackAlsoTrustsTheSystemRoots) {
  // Without a test override the built-in stack is its compiled-in anchors plus the
  // system's roots: a CA placed in the system store is trusted by both stacks.
  hc::testing::set_builtin_trust_override(std::nullopt);
  qem_common::tls::testing::set_system_roots_file(pki_a_->ca_cert.string());
  hc::Request req;
  req.url = nginx_->https("/echo");
  EXPECT_TRUE(hc::create_http_client(TlsType::BuiltinTls, false).execute(req));
  EXPECT_TRUE(hc::create_http_client(TlsType::PlatformTls, false).execute(req));
  qem_common::tls::testing::set_system_roots_file(pki_b_->ca_cert.string());
  EXPECT_FALSE(hc::create_http_client(TlsType::BuiltinTls, false).execute(req));
}

// ---------------------------------------------------------------------------
// The probe with fall-back.

TEST_F(HttpClientTest, ProbeFallbackRows) {
  struct Case {
    const char* name;
    bool builtin_trusts, platform_trusts;
    TlsType kind;
    bool settled;
    hc::AcceptInvalid current;
    std::vector<std::string> warnings;  // beginnings, in order
    TlsType final_kind;
    bool final_accept;
    std::optional<std::pair<TlsType, bool>> cached;
  };
  const Case cases[] = {
      {"builtin works", true, false, TlsType::BuiltinTls, false, std::nullopt, {},
       TlsType::BuiltinTls, false, std::pair{TlsType::BuiltinTls, false}},
      {"builtin undecided -> accept invalid", false, true, TlsType::BuiltinTls, false,
       std::nullopt,
       {"Failed to connect to server https://127.0.0.1:PORT with BuiltinTls: "},
       TlsType::BuiltinTls, true, std::pair{TlsType::BuiltinTls, true}},
      {"builtin decided -> platform", false, true, TlsType::BuiltinTls, false, false,
       {"Failed to connect to server https://127.0.0.1:PORT with BuiltinTls: "},
       TlsType::PlatformTls, false, std::pair{TlsType::PlatformTls, false}},
      {"platform undecided -> accept invalid", false, false, TlsType::PlatformTls, false,
       std::nullopt,
       {"Failed to connect to server https://127.0.0.1:PORT with PlatformTls: "},
       TlsType::PlatformTls, true, std::pair{TlsType::PlatformTls, true}},
      {"builtin decided and settled-less platform fails: error row", false, false,
       TlsType::BuiltinTls, false, false,
       {"Failed to connect to server https://127.0.0.1:PORT with BuiltinTls: ",
        "Failed to connect to server https://127.0.0.1:PORT with PlatformTls, err: "},
       TlsType::PlatformTls, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qem_common::tls::reset_tls_cache();
    trust(c.builtin_trusts, c.platform_trusts);
    qem_common::log::Capture capture;
    const std::string url = nginx_->https("/api/probe?secret=1");
    auto client = hc::get_with_tls_fallback(url, url, c.kind, c.settled, c.current, c.current);
    EXPECT_EQ(client.tls_type(), c.final_kind);
    EXPECT_EQ(client.accepts_invalid_certs(), c.final_accept);
    const auto got = warnings(capture);
    ASSERT_EQ(got.size(), c.warnings.size()) << fmt::format("{}", fmt::join(got, "\n"));
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string expected = c.warnings[i];
      expected.replace(expected.find("PORT"), 4, std::to_string(nginx_->https_port));
      EXPECT_TRUE(got[i].starts_with(expected)) << got[i];
    }
    EXPECT_FALSE(capture.contains("/api/probe"));
    EXPECT_FALSE(capture.contains("secret"));
    if (c.cached) {
      EXPECT_EQ(qem_common::tls::get_cached_tls_type(url), c.cached->first);
      EXPECT_EQ(qem_common::tls::get_cached_tls_accept_invalid_cert(url), c.cached->second);
      EXPECT_TRUE(capture.contains(fmt::format("Successfully connected to server {} with {}",
                                               hc::url_for_log(url),
                                               qem_common::tls::tls_type_name(c.final_kind))));
    } else {
      EXPECT_EQ(qem_common::tls::get_cached_tls_type(url), std::nullopt);
    }
  }
}

TEST_F(HttpClientTest, ProbeAgainstClosedPortRunsFourAttemptsInOrder) {
  qem_common::log::Capture capture;
  const std::string url = closed_port_url();
  auto client = hc::get_with_tls_fallback(url, url, TlsType::BuiltinTls, false, std::nullopt,
                                          std::nullopt);
  const auto got = warnings(capture);
  ASSERT_EQ(got.size(), 4u) << fmt::format("{}", fmt::join(got, "\n"));
  EXPECT_NE(got[0].find("with BuiltinTls: CURLE_COULDNT_CONNECT"), std::string::npos) << got[0];
  EXPECT_TRUE(got[0].ends_with(", trying accept invalid cert"));
  EXPECT_TRUE(got[1].ends_with(", trying PlatformTls")) << got[1];
  EXPECT_NE(got[2].find("with PlatformTls: "), std::string::npos);
  EXPECT_TRUE(got[2].ends_with(", trying accept invalid cert"));
  EXPECT_NE(got[3].find("with PlatformTls, err: CURLE_COULDNT_CONNECT"), std::string::npos);
  EXPECT_EQ(client.tls_type(), TlsType::PlatformTls);
  EXPECT_TRUE(client.accepts_invalid_certs());
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url), std::nullopt);

  // The updater's case: both choices false, two attempts.
  capture.clear();
  auto second = hc::get_with_tls_fallback(url, url, TlsType::BuiltinTls, false, false, false);
  EXPECT_EQ(warnings(capture).size(), 2u);
  EXPECT_EQ(second.tls_type(), TlsType::PlatformTls);
  EXPECT_FALSE(second.accepts_invalid_certs());
}

TEST_F(HttpClientTest, SettledProbeMakesNoRequestAndRecordsNothing) {
  qem_common::log::Capture capture;
  const std::string url = closed_port_url();
  auto client = hc::get_with_tls_fallback(url, url, TlsType::PlatformTls, true, false, false);
  EXPECT_EQ(client.tls_type(), TlsType::PlatformTls);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url), std::nullopt);
}

TEST_F(HttpClientTest, ProbeDoesNotFallBackOnTooManyRedirects) {
  qem_common::log::Capture capture;
  const std::string url = nginx_->https("/hop/11");
  auto client = hc::get_with_tls_fallback(url, url, TlsType::BuiltinTls, false, std::nullopt,
                                          std::nullopt);
  const auto got = warnings(capture);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with(fmt::format(
      "Failed to connect to server https://127.0.0.1:{} with BuiltinTls, err: ",
      nginx_->https_port)));
  EXPECT_TRUE(got[0].ends_with(".")) << got[0];
  EXPECT_EQ(client.tls_type(), TlsType::BuiltinTls);
  EXPECT_FALSE(client.accepts_invalid_certs());
}

// ---------------------------------------------------------------------------
// The JSON POST with fall-back.

TEST_F(HttpClientTest, PostJsonSendsBodyAndHeaderAndRecordsTheStack) {
  const std::string url = nginx_->https("/echo");
  auto r = run_async(libzandorix::common::http_post_json(url, "{\"a\":1}", "X-Test: yes", url,
                                                         std::nullopt, std::nullopt,
                                                         std::nullopt));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "[yes][][*/*][gzip, zstd][application/json]");
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url), TlsType::BuiltinTls);
  EXPECT_EQ(qem_common::tls::get_cached_tls_accept_invalid_cert(url), false);

  // A value that itself holds ": " splits into three parts: no header, still sent.
  auto dropped = run_async(libzandorix::common::http_post_json(
      url, "{}", "X-Test: a: b", url, TlsType::BuiltinTls, false, false));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->body, "[][][*/*][gzip, zstd][application/json]");
}

TEST_F(HttpClientTest, PostJsonFallsBackToPlatformWithAcceptInvalidRestored) {
  trust(false, true);
  qem_common::log::Capture capture;
  const std::string url = nginx_->https("/api/x");
  auto r = run_async(libzandorix::common::http_post_json(url, "{}", "", url, std::nullopt, false,
                                                         false));
  ASSERT_TRUE(r) << r.error().message;
  const auto got = warnings(capture);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("HTTP request failed: CURLE_")) << got[0];
  EXPECT_TRUE(got[0].ends_with(", try again with PlatformTls"));
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url), TlsType::PlatformTls);
  EXPECT_EQ(qem_common::tls::get_cached_tls_accept_invalid_cert(url), false);
}

TEST_F(HttpClientTest, PostJsonAgainstClosedPortTriesFourTimesThenFails) {
  qem_common::log::Capture capture;
  const std::string url = closed_port_url();
  auto r = run_async(libzandorix::common::http_post_json(url, "{}", "", url, std::nullopt,
                                                         std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("CURLE_COULDNT_CONNECT(7): ")) << r.error().message;
  const auto got = warnings(capture);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ends_with(", try again, danger accept invalid cert"));
  EXPECT_TRUE(got[1].ends_with(", try again with PlatformTls"));
  EXPECT_TRUE(got[2].ends_with(", try again, danger accept invalid cert"));
}

TEST_F(HttpClientTest, PostJsonWithKnownKindAndChoiceMakesOneAttempt) {
  qem_common::log::Capture capture;
  const std::string url = closed_port_url();
  auto r = run_async(libzandorix::common::http_post_json(url, "{}", "", url, TlsType::BuiltinTls,
                                                         false, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(warnings(capture).empty());
}

// A request the server has read whole is never sent again, whatever the failure
// after it; one cut short before it was written whole is retried as before.
TEST_F(HttpClientTest, PostReadWholeIsNeverSentTwice) {
  using After = http_test::RawHttpPeer::After;
  struct Case {
    const char* name;
    After after;
    std::size_t body_size;
    int heads;  // requests the peer saw begin
    int whole;  // requests the peer read whole
  };
  const Case cases[] = {
      {"closed after the request", After::CloseAfterRequest, 2, 1, 1},
      {"reset after the request", After::ResetAfterRequest, 2, 1, 1},
      {"closed after a large request", After::CloseAfterRequest, 4u << 20, 1, 1},
      // The peer leaves 32 MiB unread: the client cannot have written it whole
      // before the reset, so every attempt of the fall-back runs.
      {"closed after the head", After::CloseAfterHead, 32u << 20, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test::RawHttpPeer peer(c.after);
    const std::string url = peer.url("/api/x");
    qem_common::log::Capture capture;
    std::string body(c.body_size, 'x');
    body.front() = '"';
    body.back() = '"';
    auto r = run_async(libzandorix::common::http_post_json(url, body, "", url, std::nullopt,
                                                           std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(peer.heads(), c.heads) << r.error().message;
    EXPECT_EQ(peer.whole_requests(), c.whole);
    EXPECT_EQ(warnings(capture).size(), static_cast<std::size_t>(c.heads - 1))
        << r.error().message;
  }
}

TEST_F(HttpClientTest, ProbeReadWholeIsNotRepeated) {
  for (const auto after :
       {http_test::RawHttpPeer::After::CloseAfterRequest,
        http_test::RawHttpPeer::After::ResetAfterRequest}) {
    http_test::RawHttpPeer peer(after);
    const std::string url = peer.url("/");
    qem_common::log::Capture capture;
    auto client = hc::get_with_tls_fallback(url, url, TlsType::BuiltinTls, false, std::nullopt,
                                            std::nullopt);
    EXPECT_EQ(peer.heads(), 1);
    const auto got = warnings(capture);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(fmt::format(
        "Failed to connect to server http://127.0.0.1:{} with BuiltinTls, err: ", peer.port())))
        << got[0];
    EXPECT_EQ(client.tls_type(), TlsType::BuiltinTls);
    EXPECT_FALSE(client.accepts_invalid_certs());
  }
}

TEST_F(HttpClientTest, CancelledAsyncRequestEndsCleanly) {
  // A server that accepts and never answers; the awaiting side gives up.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  auto client = hc::create_http_client_async(TlsType::Plain, false);
  hc::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/", port);
  asio::cancellation_signal signal;
  std::optional<hc::HttpResult<hc::Response>> result;
  asio::co_spawn(io, client.execute(req),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto r) {
                   if (!e) result = std::move(r);
                 }));
  asio::steady_timer t(io, std::chrono::milliseconds(200));
  t.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

// ---------------------------------------------------------------------------
// Proxies from the proxy settings.

constexpr const char* kProxyUser = "zxuser";
constexpr const char* kProxyPassword = "pw-Q7r9-secret";

class HttpProxyTest : public HttpClientTest {
 protected:
  void use_proxy(const std::string& url, const std::string& user, const std::string& password) {
    options_.set("proxy-url", url);
    options_.set("proxy-username", user);
    options_.set("proxy-password", password);
  }
  // The request to nginx through the configured proxy, on both clients.
  std::pair<bool, bool> fetch_both(const std::string& url) {
    hc::Request req;
    req.url = url;
    auto blocking = hc::create_http_client(TlsType::BuiltinTls, false).execute(req);
    auto async = run_async(hc::create_http_client_async(TlsType::BuiltinTls, false).execute(req));
    if (blocking) {
      EXPECT_EQ(blocking->body, "[][][*/*][gzip, zstd][]");
    } else {
      last_error_ = blocking.error().debug();
    }
    return {blocking.has_value(), async.has_value()};
  }
  void expect_no_secret(const qem_common::log::Capture& capture) {
    for (const auto& r : capture.records())
      EXPECT_EQ(r.message.find(kProxyPassword), std::string::npos) << r.message;
  }
  peer::TempDir proxy_dir_;
  std::string last_error_;
};

TEST_F(HttpProxyTest, TinyproxyWithBasicAuth) {
  auto proxy = peer::start_tinyproxy(proxy_dir_, std::pair{std::string(kProxyUser),
                                                           std::string(kProxyPassword)});
  ASSERT_TRUE(proxy) << proxy.skip;
  qem_common::log::Capture capture;
  const std::string target = nginx_->https("/echo");
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port);

  use_proxy(proxy_url, kProxyUser, kProxyPassword);
  EXPECT_EQ(fetch_both(target), std::pair(true, true));
  // A plain http:// target goes through the proxy as well.
  EXPECT_EQ(fetch_both(nginx_->http("/echo")), std::pair(true, true));

  // Credentials written in the proxy URL stay in force when the settings carry a
  // password without a user name.
  use_proxy(fmt::format("http://{}:{}@127.0.0.1:{}", kProxyUser, kProxyPassword, proxy.port), "",
            "ignored");
  EXPECT_EQ(fetch_both(target), std::pair(true, true));

  // Without credentials the proxy refuses: they are what made it work above.
  use_proxy(proxy_url, "", kProxyPassword);
  EXPECT_EQ(fetch_both(target), std::pair(false, false));
  use_proxy(proxy_url, kProxyUser, "wrong");
  EXPECT_EQ(fetch_both(target), std::pair(false, false));
  expect_no_secret(capture);
}

TEST_F(HttpProxyTest, StunnelInFrontOfTinyproxyAsHttpsProxy) {
  auto inner = peer::start_tinyproxy(proxy_dir_, std::pair{std::string(kProxyUser),
                                                           std::string(kProxyPassword)});
  ASSERT_TRUE(inner) << inner.skip;
  auto tls = peer::start_stunnel(proxy_dir_, inner.port, pki_a_->server_chain_and_key);
  ASSERT_TRUE(tls) << tls.skip;
  qem_common::log::Capture capture;
  use_proxy(fmt::format("https://localhost:{}", tls.port), kProxyUser, kProxyPassword);
  EXPECT_EQ(fetch_both(nginx_->https("/echo")), std::pair(true, true));
  use_proxy(fmt::format("https://localhost:{}", tls.port), kProxyUser, "wrong");
  EXPECT_EQ(fetch_both(nginx_->https("/echo")), std::pair(false, false));
  expect_no_secret(capture);
}

TEST_F(HttpProxyTest, SquidForwardsPlainHttpAndTunnelsOnlyTls) {
  // The usual rule of a deployed squid: CONNECT only to TLS ports, here 443 and
  // nginx's TLS port.
  auto squid = peer::start_squid(proxy_dir_, {nginx_->https_port});
  ASSERT_TRUE(squid) << squid.skip;
  auto tls = peer::start_stunnel(proxy_dir_, squid.port, pki_a_->server_chain_and_key);
  ASSERT_TRUE(tls) << tls.skip;
  for (const auto& proxy : {fmt::format("http://127.0.0.1:{}", squid.port),
                            fmt::format("https://localhost:{}", tls.port)}) {
    SCOPED_TRACE(proxy);
    use_proxy(proxy, "", "");
    // A forwarded request carries squid's Via header; a tunnelled one reaches
    // nginx untouched.
    for (const auto& [url, forwarded] :
         {std::pair{nginx_->http("/via"), true}, std::pair{nginx_->https("/via"), false}}) {
      SCOPED_TRACE(url);
      hc::Request req;
      req.url = url;
      auto blocking = hc::create_http_client(TlsType::BuiltinTls, false).execute(req);
      auto async =
          run_async(hc::create_http_client_async(TlsType::BuiltinTls, false).execute(req));
      for (const auto* r : {&blocking, &async}) {
        ASSERT_TRUE(*r) << r->error().debug();
        EXPECT_EQ((*r)->status, 200);
        EXPECT_EQ((*r)->body.find("squid") != std::string::npos, forwarded) << (*r)->body;
      }
    }
    // The API POST to a plain address derived from the rendezvous server.
    const std::string api = nginx_->http("/api/x");
    auto posted = run_async(libzandorix::common::http_post_json(
        api, "{}", "", api, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, "{\"ok\":true}");
  }
  // https:// is always tunnelled: a CONNECT the rule refuses fails before the
  // request went out, so the TLS fall-backs may still try it.
  use_proxy(fmt::format("http://127.0.0.1:{}", squid.port), "", "");
  hc::Request refused;
  refused.url = fmt::format("https://127.0.0.1:{}/", nginx_->http_port);
  auto r = hc::create_http_client(TlsType::BuiltinTls, false).execute(refused);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("403"), std::string::npos) << r.error().debug();
  EXPECT_TRUE(r.error().is_send_failure());
}

TEST_F(HttpProxyTest, MicrosocksWithUserAndPassword) {
  auto proxy = peer::start_microsocks(proxy_dir_, std::pair{std::string(kProxyUser),
                                                            std::string(kProxyPassword)});
  ASSERT_TRUE(proxy) << proxy.skip;
  qem_common::log::Capture capture;
  for (const auto& url : {fmt::format("socks5://127.0.0.1:{}", proxy.port),
                          fmt::format("127.0.0.1:{}", proxy.port)}) {
    SCOPED_TRACE(url);
    use_proxy(url, kProxyUser, kProxyPassword);
    EXPECT_EQ(fetch_both(nginx_->https("/echo")), std::pair(true, true)) << last_error_;
    use_proxy(url, kProxyUser, "wrong");
    EXPECT_EQ(fetch_both(nginx_->https("/echo")), std::pair(false, false));
  }
  expect_no_secret(capture);
}

TEST_F(HttpProxyTest, UnusableProxySettingsFailTheRequestInsteadOfGoingDirect) {
  qem_common::log::Capture capture;
  // nginx is reachable directly; a client that ignored the broken settings would succeed.
  for (const std::string& bad :
       {std::string("http://[::1"), std::string("ftp://127.0.0.1:1"), std::string("http://:99999"),
        fmt::format("http://{}:{}@[::1", kProxyUser, kProxyPassword),
        fmt::format("ftp://{}:{}@127.0.0.1:1", kProxyUser, kProxyPassword)}) {
    SCOPED_TRACE(bad);
    use_proxy(bad, kProxyUser, kProxyPassword);
    hc::Request req;
    req.url = nginx_->http("/echo");
    auto blocking = hc::create_http_client(TlsType::BuiltinTls, false).execute(req);
    ASSERT_FALSE(blocking);
    EXPECT_TRUE(blocking.error().message().starts_with("Failed to configure proxy: ") ||
                blocking.error().message().starts_with("Failed to set up proxy: "))
        << blocking.error().message();
    EXPECT_FALSE(blocking.error().is_send_failure());
    EXPECT_EQ(blocking.error().message().find(kProxyPassword), std::string::npos);
    auto async = run_async(hc::create_http_client_async(TlsType::BuiltinTls, false).execute(req));
    EXPECT_FALSE(async);
  }
  EXPECT_TRUE(capture.contains("Failed to configure proxy: "));
  expect_no_secret(capture);
}

TEST_F(HttpProxyTest, EnvironmentProxyIsNeverUsed) {
  // An environment proxy that does not exist would make every request fail.
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  options_.erase("proxy-url");
  EXPECT_EQ(fetch_both(nginx_->https("/echo")), std::pair(true, true));
  ::unsetenv("ALL_PROXY");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("http_proxy");
}

TEST(HeartbeatThrottle, UrlRule) {
  namespace d = libzandorix::common::detail;
  EXPECT_TRUE(d::is_heartbeat_url("https://api.example/api/heartbeat"));
  EXPECT_TRUE(d::is_heartbeat_url("https://api.example/zx/abc/api/heartbeat?x=1"));
  EXPECT_FALSE(d::is_heartbeat_url("https://api.example/api/heartbeat/"));
  EXPECT_FALSE(d::is_heartbeat_url("https://api.example/api/heartbeat/x"));
  EXPECT_FALSE(d::is_heartbeat_url("not a url"));
}

class FakeUptime final : public qem_common::UptimeClock {
 public:
  std::chrono::nanoseconds now() const override { return t; }
  std::chrono::nanoseconds t{std::chrono::hours(1)};
};

TEST(HeartbeatThrottle, FirstWrittenThenSilentThenCounted) {
  FakeUptime clock;
  qem_common::ThrottledCounter throttle(std::chrono::seconds(600), &clock);
  qem_common::log::Capture capture;
  namespace d = libzandorix::common::detail;
  d::retry_warning(&throttle, "HTTP request failed: e1");
  clock.t += std::chrono::seconds(10);
  d::retry_warning(&throttle, "HTTP request failed: e2");
  clock.t += std::chrono::seconds(100);
  d::retry_warning(&throttle, "HTTP request failed: e3");
  clock.t += std::chrono::seconds(600);
  d::retry_warning(&throttle, "HTTP request failed: e4");
  d::retry_warning(nullptr, "HTTP request failed: plain");
  std::vector<std::string> got;
  for (const auto& r : capture.records()) got.push_back(r.message);
  EXPECT_EQ(got, (std::vector<std::string>{"HTTP request failed: e1",
                                           "HTTP request failed: e4 (x3)",
                                           "HTTP request failed: plain"}));
  EXPECT_EQ(&libzandorix::common::HeartbeatAcceptInvalidRetryLogThrottle(),
            &libzandorix::common::HeartbeatAcceptInvalidRetryLogThrottle());
  EXPECT_NE(&libzandorix::common::HeartbeatAcceptInvalidRetryLogThrottle(),
            &libzandorix::common::HeartbeatPlatformTlsRetryLogThrottle());
}

}  // namespace
