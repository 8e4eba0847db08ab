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

// Node's URL as the reference for the WHATWG rules: for each input, the fields
// scheme, username, password, hostname, port and href, or nothing where Node
// refuses it. Node is installed wherever the tests run (scripts/setup).
std::vector<std::optional<std::vector<std::string>>> reference_parse(
    const std::vector<std::string>& inputs) {
  const std::string node = peer::find_program({"/usr/bin/node", "/usr/bin/nodejs"});
  EXPECT_FALSE(node.empty()) << "node is not installed: no WHATWG URL reference";
  if (node.empty()) return {};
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
    process.stdout.write(['ok', u.protocol.slice(0, -1), u.username, u.password, u.hostname,
                          u.port, u.href].join('\t') + '\n');
  } catch (e) {
    process.stdout.write('err\n');
  }
}
)JS");
  const auto r = peer::run({node, script.string(), file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::optional<std::vector<std::string>>> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "err") {
      out.emplace_back();
      continue;
    }
    std::vector<std::string> f;
    std::size_t start = 0;
    while (true) {
      auto tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    f.erase(f.begin());
    out.emplace_back(std::move(f));
  }
  EXPECT_EQ(out.size(), inputs.size()) << "the reference did not answer every input";
  if (out.size() != inputs.size()) return {};
  return out;
}

// Every input parses as Node's URL parses it: refused where Node refuses it;
// where Node finds no host, refused naming the URL as Node serialises it (none
// of the inputs carries credentials); otherwise the same parts and serialisation.
void expect_as_reference(const std::vector<std::string>& inputs) {
  const auto reference = reference_parse(inputs);
  ASSERT_EQ(reference.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& input = inputs[i];
    auto ours = proxy::parse_url_with_host(input);
    if (!reference[i]) {
      EXPECT_FALSE(ours.has_value()) << input << " gave " << ours->serialized
                                     << ", the reference refused it";
      if (!ours) {
        EXPECT_EQ(ours.error().kind(), ProxyError::Kind::UrlParseScheme) << input;
      }
      continue;
    }
    const auto& f = *reference[i];
    ASSERT_EQ(f.size(), 6u) << input;
    if (f[3].empty()) {
      EXPECT_FALSE(ours.has_value()) << input << " gave " << ours->serialized;
      if (!ours) {
        EXPECT_EQ(ours.error().kind(), ProxyError::Kind::UrlBadScheme) << input;
        EXPECT_EQ(ours.error().message(), "The url is error: " + f[5]) << input;
      }
      continue;
    }
    EXPECT_TRUE(ours.has_value()) << input << ": " << ours.error().message()
                                  << ", the reference gave " << f[5];
    if (!ours) continue;
    EXPECT_EQ(ours->serialized, f[5]) << input;
    EXPECT_EQ(ours->scheme, f[0]) << input;
    EXPECT_EQ(ours->username, f[1]) << input;
    EXPECT_EQ(ours->password, f[2]) << input;
    EXPECT_EQ(ours->host.value_or(""), f[3]) << input;
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", f[4]) << input;
  }
}

// ASCII hosts, addresses, credentials, ports and file URLs.
TEST(ProxyUrlTest, ParseUrlWithHost_MatchesWhatwgReference) {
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
      // A file URL always has a host, empty where none is named.
      "file:\\i",
      "file:i",
      "file:/i",
      "file:/\\h.example/i",
      "file://localhost/i",
  };
  expect_as_reference(inputs);
}

// International host names are mapped to ASCII as Node maps them, and refused
// where Node refuses them; the same rule serves every special scheme. Inputs
// with bytes that are not UTF-8 are given percent-encoded, as Node reads text.
TEST(ProxyUrlTest, InternationalHosts_MatchWhatwgReference) {
  std::string expanding = "http://";
  for (int i = 0; i < 40; ++i) expanding += "\u33af";  // each maps to "rad\u2215s2"
  expanding += ".example";
  const std::vector<std::string> inputs = {
      // Mapped and punycoded.
      "http://b\u00e4ple",
      "http://B\u00c4PLE.Example:8080/p?q#f",
      "http://user:pw@b\u00e4ple:3128/",
      "https://\u65e5\u672c\u8a9e.jp/",
      "http://%E6%97%A5%E6%9C%AC.jp",
      "ws://b\u00e4ple/ws",
      "wss://b\u00e4ple:443/",
      "ftp://b\u00e4ple/",
      "file://b\u00e4ple/x",
      "http://\U0001F4A9.la",
      "http://\u0130.example",
      "http://\u2260.example",
      "http://" + std::string(30, 'a') + "\u00e4" + std::string(40, 'b') + ".example",
      expanding,
      // Deviation characters are kept, not folded.
      "http://fa\u00df.de/",
      "http://\u03c2.example",
      "http://\u0915\u094d\u200c\u0937.example",
      // Compatibility forms and other full stops.
      "http://\uff25\uff58\uff41\uff4d\uff50\uff4c\uff45.com",
      "http://a\u3002b\uff0ec\uff61d",
      "http://\uff38\uff2e--bple-loa/",
      "http://a\u00adb.example",
      "http://\u00ad.example",
      // Numbers only after mapping are IPv4 addresses, or refused as such.
      "http://\uff10x\uff17f.\uff11/",
      "http://\u2460.\u2461",
      "http://b\u00e4ple.1",
      // ASCII oddities the mapping allows here: hyphens anywhere, empty labels.
      "http://ab--c.b\u00e4ple",
      "http://-b\u00e4ple-.example",
      "http://a..b\u00e4ple",
      "http://b\u00e4ple./",
      "http://.b\u00e4ple",
      // Right-to-left labels.
      "http://\u05d0\u05d1.example",
      "http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example",
      "http://\u05d0\u05d11.example",
      "http://\u05d01.example",
      "http://\u05d0\u0301.example",
      // Labels already in ASCII-compatible form.
      "http://xn--bple-loa/",
      "http://XN--BPLE-LOA.example",
      "http://xn--zca.example",
      "http://xn--ls8h.la",
      "http://xn--nxasmq6b.example",
      // Refused: what maps to a forbidden code point or to nothing.
      "http://a\uff20b.example",
      "http://a\uff0fb",
      "http://\u2100.com",
      "http://a\u00a0b",
      "http://b\u00e4ple%25",
      "http://%C2%AD",
      "http://\u00ad",
      // Refused: disallowed or ill-formed text.
      "http://a\ufffdb",
      "http://%EF%BF%BD.example",
      "http://%FF.example",
      "http://%C3.example",
      "http://a%C3%28b",
      "http://\u0301a.example",
      // Refused: joiners out of context, broken bidi rules.
      "http://a\u200db",
      "http://a\u200cb",
      "http://%E2%80%8D",
      "http://\u0627b",
      "http://\u05d0a.example",
      "http://\u05d0-.example",
      "http://\u0627\u0661\u0031.example",
      // Refused: "xn--" labels that do not decode to a valid label.
      "http://xn--/",
      "http://xn--.example",
      "http://xn--a/",
      "http://xn--bple-loa\u00e4/",
      "http://xn--ZCA.example",
      "http://xn--tda.example",
      "http://xn--0.example",
      "http://xn--99999999999.example",
      // Opaque hosts of other schemes are never mapped.
      "socks5://b\u00e4ple:1080",
      "stun://b\u00e4ple",
  };
  expect_as_reference(inputs);
}

// Where Node 20's URL is laxer than UTS #46, the mapping's own rules hold.
TEST(ProxyUrlTest, InternationalHosts_RefusedWhereNodeIsLaxer) {
  const char* texts[] = {
      // The bidi rule of RFC 5893 in full: in a domain with right-to-left text a
      // label must not start with a digit, and a left-to-right label must not
      // hold right-to-left letters.
      "http://1\u05d0.example",
      "http://a\u05d0.example",
      "http://\u05d0.a\u0627",
      "http://\u05d0.1a",
      // An "xn--" label must decode to something that needed the encoding.
      "http://xn--a-.example",
      "http://xn--ab-/",
  };
  for (const char* text : texts) {
    auto r = proxy::parse_url_with_host(text);
    ASSERT_FALSE(r.has_value()) << text << " gave " << r->serialized;
    EXPECT_EQ(r.error().message(), "The url parse error: invalid international domain name")
        << text;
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
      // A joiner with nothing to join, and a full-width "@" that maps to one.
      {"http://a\u200db.example", "The url parse error: invalid international domain name"},
      {"http://a\uff20b.example", "The url parse error: invalid domain character"},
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
