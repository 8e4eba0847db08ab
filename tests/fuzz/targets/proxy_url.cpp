// Proxy URLs and the CONNECT request built from them: a URL with a host serialises
// and parses back to itself; whatever the proxy URL and the target text hold, the
// CONNECT request is the request line, Host and at most Proxy-Authorization, each
// line free of CR, LF and NUL, then the empty line.
//
// Input: one byte L, L bytes of target text ("host:port"), then the proxy URL.
// SOCKS5 URLs naming a host by name are left out: parsing them resolves the name.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "qem_common/proxy/proxy.hpp"

namespace proxy = qem_common::proxy;

namespace {

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// The URL parse_proxy_url works on: the text, or the text as a SOCKS5 address.
proxy::ProxyResult<proxy::ParsedUrl> effective_url(std::string_view text) {
  auto url = proxy::parse_url_with_host(text);
  if (!url && url.error().kind() == proxy::ProxyError::Kind::UrlParseScheme)
    url = proxy::parse_url_with_host("socks5://" + std::string(text));
  return url;
}

void check_request(const std::string& request, bool with_auth) {
  FUZZ_CHECK(request.size() >= 4 && request.ends_with("\r\n\r\n"), "request does not end the head");
  std::vector<std::string_view> lines;
  std::string_view rest(request.data(), request.size() - 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "unterminated line");
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  FUZZ_CHECK(lines.size() == (with_auth ? 3u : 2u), "wrong number of request lines");
  for (auto line : lines) {
    FUZZ_CHECK(!line.empty(), "empty line inside the head");
    FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
               "CR, LF or NUL inside a request line");
  }
  FUZZ_CHECK(lines[0].starts_with("CONNECT ") && lines[0].ends_with(" HTTP/1.1"), "request line");
  FUZZ_CHECK(lines[1].starts_with("Host: "), "Host line");
  if (with_auth) FUZZ_CHECK(lines[2].starts_with("Proxy-Authorization: Basic "), "auth line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t target_len = std::min<std::size_t>(data[0], size - 1);
  const std::string_view target_text = fuzz::as_text(data + 1, target_len);
  const std::string_view url_text = fuzz::as_text(data + 1 + target_len, size - 1 - target_len);

  auto url = effective_url(url_text);
  if (url) {
    auto again = proxy::parse_url_with_host(url->serialized);
    FUZZ_CHECK(again.has_value(), "serialised proxy URL does not parse");
    FUZZ_CHECK(again->serialized == url->serialized && again->scheme == url->scheme &&
                   again->username == url->username && again->password == url->password &&
                   again->host == url->host && again->port == url->port,
               "serialised proxy URL parses to another URL");
    if (url->scheme == "socks5" && !is_ip_literal(*url->host)) return 0;
  }
  auto parsed = proxy::parse_proxy_url(url_text, 1000);
  if (!parsed) return 0;
  (void)parsed->scheme.host_port();
  (void)parsed->scheme.host();

  auto target = proxy::TargetAddr::parse(target_text);
  if (!target) return 0;
  const auto [host, port] = proxy::target_host_port(*target);
  std::string request = proxy::connect_request(parsed->scheme, host, port);
  check_request(request, parsed->scheme.auth().has_value());
  return 0;
}
