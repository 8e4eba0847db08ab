#include <gtest/gtest.h>

#include <sstream>

#include "peer_process.hpp"
#include "qem_common/proxy/proxy.hpp"

namespace {

namespace proxy = qem_common::proxy;
using proxy::ProxyError;
using proxy::ProxyScheme;

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Node's URL is the reference for the WHATWG rules: for every input, the parse
// must fail where Node's fails, and the scheme, credentials, host and port must
// be Node's where it succeeds with a host.
TEST(ProxyUrlTest, ParseUrlWithHost_MatchesWhatwgReference) {
  const std::string node = peer::find_program({"/usr/bin/node", "/usr/bin/nodejs"});
  if (node.empty()) GTEST_SKIP() << "node is not installed: no WHATWG URL reference";
  const std::vector<std::string> inputs = {
      "http://10.0.0.7",
      "https://10.0.0.7:443",
      "http://10.0.0.7:3128",
      "HTTP://Proxy.Example.COM:8080/",
      "http://user:pa%20ss@h.example:1",
      "http://us er:p@ss@host.example/",
      "http://a@b@c.example/",
      "http://u:@h.example",
      "http://:pw@h.example",
      "http://0x7f.1/",
      "http://127.1:80",
      "http://0177.0.0.1",
      "http://[::1]:3128",
      "http://[0:0:0:0:0:0:0:1]",
      "http://[::ffff:1.2.3.4]",
      "http://[2001:db8:0:0:1:0:0:1]/",
      "http://[1::]",
      "http://[::1",
      "http://[g::1]",
      "socks5://127.0.0.1:1080",
      "socks5://LocalHost:9",
      "socks5://[::1]",
      "socks5://u%41:p%42@h.example:7",
      "http://:80",
      "http://",
      "http://@h.example",
      "http://u@",
      "http://h.example:99999",
      "http://h.example:65535",
      "http://h.example:8a",
      "http://1.2.3.256",
      "http://1.2.3.4.5",
      "http://999999999999",
      "http://exa mple.com",
      "http://a<b",
      "http://a%25b",
      "http://%41.example",
      "socks5://a b",
      "socks5://a^b",
      "  http://h.example/  ",
      "http://h\t.exa\nmple",
      "http:\\\\h.example\\p",
      "http:h.example",
      "http:///h.example",
      "ftp://h.example",
      "socks4://h.example:1",
      "https://xn--nxasmq6b.example",
      "foo://h.example:0",
      "wss://h.example:443/ws/id",
      "http://h.example:0080",
      "http://h.example:/",
      "http://h.example?x@y",
      "http://h.example#u@v",
      "socks5://",
      "socks5:",
      "socks5:///x",
      "socks5://h.example",
      "socks5://h.example?q",
      "foo://",
      "foo:",
      "foo:bar",
      "http://h.example",
  };
  peer::TempDir dir;
  std::string json = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i) json += ',';
    json += json_string(inputs[i]);
  }
  json += "]";
  const auto file = dir.write("inputs.json", json);
  const auto script = dir.write("oracle.js", R"JS(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
for (const s of inputs) {
  try {
    const u = new URL(s);
    console.log(['ok', u.protocol.slice(0, -1), u.username, u.password, u.hostname, u.port,
                 u.href].join('\t'));
  } catch (e) {
    console.log('err');
  }
}
)JS");
  const auto r = peer::run({node, script.string(), file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (const auto& input : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "reference gave no answer for " << input;
    std::vector<std::string> f;
    std::size_t start = 0;
    while (true) {
      auto tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    auto ours = proxy::parse_url_with_host(input);
    if (f[0] == "err") {
      ASSERT_FALSE(ours.has_value()) << input << " parsed, reference refused it";
      EXPECT_EQ(ours.error().kind(), ProxyError::Kind::UrlParseScheme) << input;
      continue;
    }
    ASSERT_EQ(f.size(), 7u) << line;
    if (f[4].empty()) {
      ASSERT_FALSE(ours.has_value()) << input;
      EXPECT_EQ(ours.error().kind(), ProxyError::Kind::UrlBadScheme) << input;
      // The error names the URL as serialised (none of these carries credentials).
      EXPECT_EQ(ours.error().message(), "The url is error: " + f[6]) << input;
      continue;
    }
    EXPECT_EQ(ours->serialized, f[6]) << input;
    ASSERT_TRUE(ours.has_value()) << input << ": " << ours.error().message();
    EXPECT_EQ(ours->scheme, f[1]) << input;
    EXPECT_EQ(ours->username, f[2]) << input;
    EXPECT_EQ(ours->password, f[3]) << input;
    EXPECT_EQ(ours->host.value_or(""), f[4]) << input;
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", f[5]) << input;
  }
}

TEST(ProxyUrlTest, ParseErrors_CarryTheirKind) {
  struct UrlCase {
    const char* text;
    const char* message;
  } url_cases[] = {
      {"http://h.example:99999", "The url parse error: invalid port number"},
      {"http://1.2.3.256", "The url parse error: invalid IPv4 address"},
      {"http://[::1", "The url parse error: invalid IPv6 address"},
      {"http://a<b", "The url parse error: invalid domain character"},
      {"http://", "The url parse error: empty host"},
      {"http://b\xc3\xa4r.example", "The url parse error: invalid international domain name"},
      {"10.0.0.7:1080", "The url parse error: relative URL without a base"},
      {"localhost:1080", "The url is error: localhost:1080"},
  };
  for (const auto& c : url_cases) {
    auto r = proxy::parse_url_with_host(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }

  // A text that does not parse is tried once more as a SOCKS5 URL, and the
  // second outcome is the answer: "socks5://http://..." names the host "http".
  auto retried = proxy::parse_proxy_url("http://h.example:99999", 1);
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error().kind(), ProxyError::Kind::IoError);
  auto retried_bad = proxy::parse_proxy_url("a<b:1", 1);
  ASSERT_FALSE(retried_bad.has_value());
  EXPECT_EQ(retried_bad.error().message(), "The url parse error: invalid domain character");

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"ftp://h.example", "The url is error: ftp"},
      {"socks4://h.example:1", "The url is error: socks4"},
      {"localhost:1080", "The url is error: localhost:1080"},
      // A host-less URL may carry what looks like credentials: they never reach
      // the error text.
      {"myproxy:alice:s3cret@h.example", "The url is error: myproxy:***@h.example"},
  };
  for (const auto& c : cases) {
    auto r = proxy::parse_proxy_url(c.text, 1000);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ProxyUrlTest, ParseProxyUrl_BuildsSchemes) {
  using Http = ProxyScheme::Http;
  using Https = ProxyScheme::Https;
  struct Case {
    const char* text;
    ProxyScheme::Variant scheme;
    const char* host_port;
    const char* host;
  } cases[] = {
      {"127.0.0.1:1080",
       ProxyScheme::Socks5{proxy::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 1080)},
       "127.0.0.1:1080", "127.0.0.1"},
      {"10.0.0.7",
       ProxyScheme::Socks5{proxy::SocketAddr(boost::asio::ip::make_address("10.0.0.7"), 1080)},
       "10.0.0.7:1080", "10.0.0.7"},
      {"socks5://[2001:db8::7]:9050",
       ProxyScheme::Socks5{proxy::SocketAddr(boost::asio::ip::make_address("2001:db8::7"), 9050)},
       "[2001:db8::7]:9050", "2001:db8::7"},
      {"http://10.0.0.7", Http{"10.0.0.7"}, "10.0.0.7:80", "10.0.0.7"},
      {"https://10.0.0.7:443", Https{"10.0.0.7"}, "10.0.0.7:443", "10.0.0.7"},
      {"http://10.0.0.7:3128", Http{"10.0.0.7:3128"}, "10.0.0.7:3128", "10.0.0.7"},
      {"https://Proxy.Example:8443/", Https{"proxy.example:8443"}, "proxy.example:8443",
       "proxy.example"},
      {"http://[::1]:3128", Http{"[::1]:3128"}, "[::1]:3128", "::1"},
      {"https://[::1]", Https{"[::1]"}, "[::1]:443", "::1"},
  };
  for (const auto& c : cases) {
    auto r = proxy::parse_proxy_url(c.text, 4321);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->scheme.variant(), c.scheme) << c.text;
    EXPECT_EQ(r->ms_timeout, 4321u);
    EXPECT_EQ(r->scheme.host_port(), c.host_port) << c.text;
    EXPECT_EQ(r->scheme.host().value(), c.host) << c.text;
    EXPECT_FALSE(r->scheme.auth().has_value()) << c.text;
  }
}

TEST(ProxyUrlTest, Credentials_OnlyWithPasswordAndStillEscaped) {
  auto with = proxy::parse_proxy_url("http://al%20ice:pa%3Ass@10.0.0.7:3128", 1);
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(with->scheme.auth().has_value());
  EXPECT_EQ(with->scheme.auth()->username, "al%20ice");
  EXPECT_EQ(with->scheme.auth()->password, "pa%3Ass");

  for (const char* text : {"http://alice@10.0.0.7", "http://alice:@10.0.0.7"}) {
    auto without = proxy::parse_proxy_url(text, 1);
    ASSERT_TRUE(without.has_value()) << text;
    EXPECT_FALSE(without->scheme.auth().has_value()) << text;
  }

  auto empty_user = proxy::parse_proxy_url("socks5://:pw@127.0.0.1:1", 1);
  ASSERT_TRUE(empty_user.has_value());
  ASSERT_TRUE(empty_user->scheme.auth().has_value());
  EXPECT_EQ(empty_user->scheme.auth()->username, "");

  // with_auth replaces whatever the URL carried.
  with->scheme.with_auth("bob", "other");
  EXPECT_EQ(with->scheme.auth(), proxy::ProxyAuth("bob", "other"));
}

TEST(ProxyUrlTest, Socks5HostName_IsResolvedAtParse) {
  auto r = proxy::parse_proxy_url("socks5://localhost:1081", 1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& s = std::get<ProxyScheme::Socks5>(r->scheme.variant());
  EXPECT_TRUE(s.addr.address().is_loopback());
  EXPECT_EQ(s.addr.port(), 1081);

  auto bad = proxy::parse_proxy_url("socks5://no-such-host.invalid", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ProxyError::Kind::IoError);
  EXPECT_TRUE(bad.error().message().starts_with("IO Error: ")) << bad.error().message();
}

TEST(ProxyUrlTest, WithDefaultPort_AddsOnlyWhenMissing) {
  EXPECT_EQ(proxy::with_default_port("h.example", 80), "h.example:80");
  EXPECT_EQ(proxy::with_default_port("h.example:8080", 80), "h.example:8080");
  EXPECT_EQ(proxy::with_default_port("[::1]", 443), "[::1]:443");
  EXPECT_EQ(proxy::with_default_port("[::1]:8443", 443), "[::1]:8443");
}

}  // namespace
