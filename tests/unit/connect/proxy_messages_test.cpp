#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qem_common/proxy/http_response_head.hpp"
#include "qem_common/proxy/proxy.hpp"

namespace {

namespace proxy = qem_common::proxy;
using proxy::HttpParseErrorKind;
using proxy::ProxyError;
using proxy::ProxyScheme;
using proxy::TargetAddr;
using proxy::UrlParseErrorKind;
using qem_common::Error;
using qem_common::ErrorKind;

TEST(ProxyErrorTest, DisplayAndDebugTexts) {
  struct Case {
    ProxyError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {ProxyError::io(Error(ErrorKind::ConnectionRefused, "Connection refused")),
       "IO Error: Connection refused", "IoError(ConnectionRefused: \"Connection refused\")"},
      {ProxyError::target_parse("Target address is invalid: invalid address format"),
       "Target parse error: Target address is invalid: invalid address format",
       "TargetParseError(\"Target address is invalid: invalid address format\")"},
      {ProxyError::http_parse(HttpParseErrorKind::TooManyHeaders),
       "HTTP parse error: too many headers", "HttpParseError(TooManyHeaders)"},
      {ProxyError::max_header_length(4097), "The maximum response header length is exceeded: 4097",
       "MaximumResponseHeaderLengthExceeded(4097)"},
      {ProxyError::end_of_file(), "The end of file is reached", "EndOfFile"},
      {ProxyError::url_bad_scheme("ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
      {ProxyError::url_parse(UrlParseErrorKind::EmptyHost), "The url parse error: empty host",
       "UrlParseScheme(EmptyHost)"},
      {ProxyError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyError::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
      {ProxyError::address_resolution("invalid dns name"),
       "The proxy address resolution failed: invalid dns name",
       "AddressResolutionFailed(\"invalid dns name\")"},
      {ProxyError::native_tls(-9807, ""), "The native tls error: error code -9807",
       "NativeTlsError(-9807)"},
      {ProxyError::native_tls(1, "certificate verify failed"),
       "The native tls error: certificate verify failed", "NativeTlsError(1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.to_error().message, c.display);
  }
  EXPECT_EQ(ProxyError::io(Error(ErrorKind::ConnectionRefused, "x")).to_error().kind,
            ErrorKind::ConnectionRefused);

  const std::pair<HttpParseErrorKind, const char*> http_kinds[] = {
      {HttpParseErrorKind::HeaderName, "invalid header name"},
      {HttpParseErrorKind::HeaderValue, "invalid header value"},
      {HttpParseErrorKind::NewLine, "invalid new line"},
      {HttpParseErrorKind::Status, "invalid response status"},
      {HttpParseErrorKind::Token, "invalid token"},
      {HttpParseErrorKind::TooManyHeaders, "too many headers"},
      {HttpParseErrorKind::Version, "invalid HTTP version"},
  };
  for (auto [k, text] : http_kinds) EXPECT_EQ(proxy::http_parse_error_text(k), text);
  const std::pair<UrlParseErrorKind, const char*> url_kinds[] = {
      {UrlParseErrorKind::EmptyHost, "empty host"},
      {UrlParseErrorKind::IdnaError, "invalid international domain name"},
      {UrlParseErrorKind::InvalidPort, "invalid port number"},
      {UrlParseErrorKind::InvalidIpv4Address, "invalid IPv4 address"},
      {UrlParseErrorKind::InvalidIpv6Address, "invalid IPv6 address"},
      {UrlParseErrorKind::InvalidDomainCharacter, "invalid domain character"},
      {UrlParseErrorKind::RelativeUrlWithoutBase, "relative URL without a base"},
      {UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase,
       "relative URL with a cannot-be-a-base base"},
      {UrlParseErrorKind::SetHostOnCannotBeABaseUrl,
       "a cannot-be-a-base URL doesn\u2019t have a host to set"},
      {UrlParseErrorKind::Overflow, "URLs more than 4 GB are not supported"},
  };
  for (auto [k, text] : url_kinds) EXPECT_EQ(proxy::url_parse_error_text(k), text);
}

TEST(ConnectRequestTest, ExactBytes) {
  ProxyScheme plain(ProxyScheme::Http{"10.0.0.7:3128"});
  EXPECT_EQ(proxy::connect_request(plain, "10.1.2.3", 21117),
            "CONNECT 10.1.2.3:21117 HTTP/1.1\r\nHost: 10.1.2.3:21117\r\n\r\n");

  ProxyScheme with_auth(ProxyScheme::Https{"p.example"}, proxy::ProxyAuth("alice", "s3cret"));
  EXPECT_EQ(proxy::connect_request(with_auth, "[2001:db8::9]", 443),
            "CONNECT [2001:db8::9]:443 HTTP/1.1\r\nHost: [2001:db8::9]:443\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");

  // An empty user name still gives the colon; escapes are sent as they stand.
  ProxyScheme empty_user(ProxyScheme::Http{"p"}, proxy::ProxyAuth("", "pw"));
  EXPECT_EQ(proxy::connect_request(empty_user, "h", 1),
            "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic OnB3\r\n\r\n");
  ProxyScheme escaped(ProxyScheme::Http{"p"}, proxy::ProxyAuth("a%20b", "c"));
  EXPECT_NE(proxy::connect_request(escaped, "h", 1).find("Basic YSUyMGI6Yw=="), std::string::npos);
}

TEST(TargetAddrTest, ParseTable) {
  const auto ip = [](const char* a, std::uint16_t p) {
    return TargetAddr{proxy::SocketAddr(boost::asio::ip::make_address(a), p)};
  };
  const auto domain = [](std::string n, std::uint16_t p) {
    return TargetAddr{TargetAddr::Domain{std::move(n), p}};
  };
  const std::string name255(255, 'a');
  const std::string name256(256, 'a');
  struct Case {
    std::string text;
    std::optional<TargetAddr> target;
    const char* reason;
    std::pair<std::string, std::uint16_t> host_port;
  } cases[] = {
      {"10.1.2.3:21117", ip("10.1.2.3", 21117), "", {"10.1.2.3", 21117}},
      {"[2001:db8::9]:443", ip("2001:db8::9", 443), "", {"[2001:db8::9]", 443}},
      {"rs.example.com:21116", domain("rs.example.com", 21116), "", {"rs.example.com", 21116}},
      {"rs.example.com:+80", domain("rs.example.com", 80), "", {"rs.example.com", 80}},
      {"my_host-1.example:0", domain("my_host-1.example", 0), "", {"my_host-1.example", 0}},
      {":80", domain("", 80), "", {"", 80}},
      {name255 + ":1", domain(name255, 1), "", {name255, 1}},
      {"rs.example.com", std::nullopt, "invalid address format", {}},
      {"rs.example.com:", std::nullopt, "invalid address format", {}},
      {"rs.example.com:65536", std::nullopt, "invalid address format", {}},
      {"rs.example.com:8o", std::nullopt, "invalid address format", {}},
      {name256 + ":1", std::nullopt, "overlong domain", {}},
      // Nothing the proxy would read as more request text gets through.
      {"evil.example:80 HTTP/1.1\r\nX-Injected: 1\r\n\r\nCONNECT a:1",
       std::nullopt,
       "invalid domain name",
       {}},
      {"evil.example\r\nX: y:80", std::nullopt, "invalid domain name", {}},
      {"a b:80", std::nullopt, "invalid domain name", {}},
      {"a\x7f:80", std::nullopt, "invalid domain name", {}},
      {"a/b:80", std::nullopt, "invalid domain name", {}},
      {"user@host:80", std::nullopt, "invalid domain name", {}},
      {"b\xc3\xa4r.example:80", std::nullopt, "invalid domain name", {}},
      {"::1:80", std::nullopt, "invalid domain name", {}},
  };
  for (const auto& c : cases) {
    auto r = TargetAddr::parse(c.text);
    if (c.target) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.target) << c.text;
      EXPECT_EQ(proxy::target_host_port(*r), c.host_port) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(),
                std::string("Target parse error: Target address is invalid: ") + c.reason)
          << c.text;
    }
  }
}

TEST(ResponseHeadTest, ParseTable) {
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += fmt::format("H{}: v\r\n", i);
  const std::string seventeen = sixteen + "H16: v\r\n\r\n";
  sixteen += "\r\n";
  struct Case {
    std::string head;
    std::optional<HttpParseErrorKind> error;
    std::optional<std::uint16_t> code;
    bool complete;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", {}, 200, true},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", {}, 200, true},
      {"HTTP/1.1 200\r\n\r\n", {}, 200, true},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       {},
       407,
       true},
      {"\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", {}, 200, true},
      {"HTTP/1.1 200 OK\n\n", {}, 200, true},
      {"\r\n\r\n", {}, {}, false},
      // A CR among the leading empty lines is a line end or nothing yet, never a
      // version.
      {"\r", {}, {}, false},
      {"\r\n\r", {}, {}, false},
      {"\rHTTP/1.1 200 OK\r\n\r\n", HttpParseErrorKind::NewLine, {}, false},
      {"\r\n\rX\r\n\r\n", HttpParseErrorKind::NewLine, {}, false},
      {"\n\r\r\n", HttpParseErrorKind::NewLine, {}, false},
      {sixteen, {}, 200, true},
      {seventeen, HttpParseErrorKind::TooManyHeaders, 200, false},
      {"HTTP/2 200 OK\r\n\r\n", HttpParseErrorKind::Version, {}, false},
      {"HTTP/1.2 200 OK\r\n\r\n", HttpParseErrorKind::Version, {}, false},
      {"ICY 200 OK\r\n\r\n", HttpParseErrorKind::Version, {}, false},
      {"HTTP/1.1 20 OK\r\n\r\n", HttpParseErrorKind::Status, {}, false},
      {"HTTP/1.1 200OK\r\n\r\n", HttpParseErrorKind::Status, {}, false},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", HttpParseErrorKind::Status, {}, false},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", HttpParseErrorKind::HeaderName, {}, false},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", HttpParseErrorKind::HeaderName, {}, false},
      {"HTTP/1.1 200 OK\r\nName: v\x01\r\n\r\n", HttpParseErrorKind::HeaderValue, {}, false},
      {"HTTP/1.1 200 OK\r\n\rX\r\n\r\n", HttpParseErrorKind::NewLine, {}, false},
  };
  for (const auto& c : cases) {
    auto r = proxy::parse_response_head(c.head);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.head;
      EXPECT_EQ(r.error(), *c.error) << c.head;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.head;
    EXPECT_EQ(r->code, c.code) << c.head;
    EXPECT_EQ(r->complete, c.complete) << c.head;
  }
}

}  // namespace
