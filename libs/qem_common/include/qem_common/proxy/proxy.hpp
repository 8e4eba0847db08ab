#pragma once

// Proxy address, credentials, destination and errors: the parsed form of the
// proxy settings' URL and the texts the proxy connectors need from it. Plain
// functions; only parse_proxy_url blocks (it resolves a SOCKS5 host name).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qem_common/error.hpp"
#include "qem_common/net/socket_addr.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::proxy {

using net::SocketAddr;

// Credentials for the proxy. Both are held as secrets: wiped when dropped,
// overwritten or moved from, and never in a log line or an error text.
struct ProxyAuth {
  Secret username;
  Secret password;

  ProxyAuth() = default;
  ProxyAuth(Secret user, Secret pass) : username(std::move(user)), password(std::move(pass)) {}
  bool operator==(const ProxyAuth&) const = default;
};

// Kinds of HTTP reply parse error.
enum class HttpParseErrorKind {
  HeaderName,
  HeaderValue,
  NewLine,
  Status,
  Token,
  TooManyHeaders,
  Version,
};
std::string_view http_parse_error_text(HttpParseErrorKind kind);
std::string_view http_parse_error_name(HttpParseErrorKind kind);

// Kinds of URL parse error.
enum class UrlParseErrorKind {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};
std::string_view url_parse_error_text(UrlParseErrorKind kind);
std::string_view url_parse_error_name(UrlParseErrorKind kind);

// The error of the proxy connectors.
class ProxyError {
 public:
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };

  static ProxyError io(Error error);
  static ProxyError target_parse(std::string text);
  static ProxyError http_parse(HttpParseErrorKind kind);
  static ProxyError max_header_length(std::size_t length);
  static ProxyError end_of_file();
  static ProxyError url_bad_scheme(std::string text);
  static ProxyError url_parse(UrlParseErrorKind kind);
  static ProxyError no_http_code();
  static ProxyError http_code(std::uint16_t code);
  static ProxyError address_resolution(std::string text);
  // The platform TLS stack's status code and its message ("" when it has none).
  static ProxyError native_tls(std::int32_t code, std::string message);

  Kind kind() const { return kind_; }
  // The value's parts, meaningful for the kinds that carry them.
  const std::string& text() const { return text_; }
  std::uint64_t number() const { return number_; }
  const Error& io_error() const { return io_; }
  HttpParseErrorKind http_parse_kind() const { return http_kind_; }
  UrlParseErrorKind url_parse_kind() const { return url_kind_; }

  // The display text, e.g. "The HTTP code is not equal 200: 407".
  std::string message() const;
  // The debug form: the variant's name, then the value's debug form in brackets,
  // e.g. HttpCode200(407), EndOfFile.
  std::string debug() const;
  // Inside the system's general error, whose message is the display text.
  Error to_error() const;

  bool operator==(const ProxyError&) const = default;

 private:
  explicit ProxyError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::uint64_t number_ = 0;
  Error io_;
  HttpParseErrorKind http_kind_ = HttpParseErrorKind::Status;
  UrlParseErrorKind url_kind_ = UrlParseErrorKind::EmptyHost;
};

template <class T>
using ProxyResult = std::expected<T, ProxyError>;

// The kind of proxy and where it is.
class ProxyScheme {
 public:
  struct Http {
    std::string host;  // as the URL writes it, ":port" only for a non-default port
    bool operator==(const Http&) const = default;
  };
  struct Https {
    std::string host;
    bool operator==(const Https&) const = default;
  };
  struct Socks5 {
    SocketAddr addr;  // resolved when the scheme is built
    bool operator==(const Socks5&) const = default;
  };
  using Variant = std::variant<Http, Https, Socks5>;

  ProxyScheme(Variant v, std::optional<ProxyAuth> auth = std::nullopt)
      : v_(std::move(v)), auth_(std::move(auth)) {}

  const Variant& variant() const { return v_; }
  bool is_http() const { return std::holds_alternative<Http>(v_); }
  bool is_https() const { return std::holds_alternative<Https>(v_); }
  bool is_socks5() const { return std::holds_alternative<Socks5>(v_); }
  const std::optional<ProxyAuth>& auth() const { return auth_; }

  // Replaces the credentials with copies of the two texts.
  void with_auth(std::string_view username, std::string_view password);
  // "host:port": the default port 80 or 443 added to a host text without a port;
  // a SOCKS5 address in its standard text form ([v6]:port in brackets).
  std::string host_port() const;
  // The host for the TLS handshake: the host text without its port (an IPv6
  // literal without brackets); a SOCKS5 address without its port.
  ProxyResult<std::string> host() const;

  bool operator==(const ProxyScheme&) const = default;

 private:
  Variant v_;
  std::optional<ProxyAuth> auth_;
};

// The result of parsing: the scheme and the time-out of every proxy step.
struct Proxy {
  ProxyScheme scheme;
  std::uint64_t ms_timeout = 0;
};

// The destination asked of the proxy.
struct TargetAddr {
  struct Domain {
    std::string name;
    std::uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };
  std::variant<SocketAddr, Domain> v;

  // "host:port" as the caller wrote it: a socket address gives an IP target,
  // else the text is split at its last ":" into a host name and a port. Fails
  // with TargetParseError carrying "Target address is invalid: " and the reason:
  // "invalid address format" (no port, bad port), "overlong domain" (256 bytes or
  // more) or "invalid domain name" (bytes outside host names: a target must never
  // be able to add text to the CONNECT request or the SOCKS5 command).
  static ProxyResult<TargetAddr> parse(std::string_view text);
  bool operator==(const TargetAddr&) const = default;
};

// A URL parsed by the WHATWG URL rules, reduced to what the proxy code needs.
struct ParsedUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as serialised: percent-escapes stay
  Secret password;
  std::optional<std::string> host;    // serialised host; nullopt when the URL has none
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string serialized;             // the whole URL in its serialised form
};

// Parses an absolute URL that has a host. UrlParseScheme when the text does not
// parse; UrlBadScheme with the (credential-free) serialised URL when it has no host.
ProxyResult<ParsedUrl> parse_url_with_host(std::string_view text);

// The proxy settings' URL; a text without a scheme is read as a SOCKS5 proxy.
ProxyResult<Proxy> parse_proxy_url(std::string_view text, std::uint64_t ms_timeout);

// The host text unchanged when it holds a port, else host + ":" + port.
std::string with_default_port(std::string_view host, std::uint16_t port);

// Host text and port of the destination; IPv6 in brackets.
std::pair<std::string, std::uint16_t> target_host_port(const TargetAddr& target);

// The HTTP CONNECT request for host:port, with Basic proxy authorisation when
// the scheme has credentials. The result holds the credentials: wipe it after use.
std::string connect_request(const ProxyScheme& scheme, std::string_view host, std::uint16_t port);

// A socket address in its standard text form: 10.0.0.7:1080, [2001:db8::7]:1080.
std::string socket_addr_text(const SocketAddr& addr);

// Removes user information from a URL-like text before it reaches a log line or
// an error: everything between the scheme and the last "@" becomes "***".
std::string redact_userinfo(std::string_view url);

}  // namespace qem_common::proxy
