/*
 * Builds what a proxy connection starts from: a Proxy out of a proxy URL, a TargetAddr out of
 * "host:port" text, and the CONNECT request sent to an HTTP proxy. parse_proxy_url passes the text
 * through parse_url_with_host, picks the scheme and, for socks5 with a host name, looks the name
 * up at once, which can block. Failures travel as ProxyError, which can be rendered as a message,
 * as a debug form or as the general Error. No connection is opened here.
 */
#include "qem_common/proxy/proxy.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

#include "net/host_port.hpp"
#include "proxy/whatwg_url.hpp"
#include "qem_common/debug_text.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::proxy {

namespace asio = boost::asio;

namespace {


// Used for the debug form of an IoError. The switch has no default, so compilers can warn when a
// new kind is missing; the return after it catches values outside the enum.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::WriteZero:
      return "WriteZero";
    case ErrorKind::BrokenPipe:
      return "BrokenPipe";
    case ErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::AddrInUse:
      return "AddrInUse";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::Other:
      return "Other";
  }
  return "Other";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using net::parse_port;

// A literal socket address: "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:80" the match is at index 4, so the port text starts at 6 and the address is the 3
    // characters from index 1.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2), false);
    if (!port) return std::nullopt;
    auto addr = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    return SocketAddr(addr, *port);
  }
  const auto colon = text.find(':');
  // Exactly one colon is allowed. An IPv6 address without brackets has at least two and is turned
  // away here, not split at the wrong one.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  auto port = parse_port(text.substr(colon + 1), false);
  if (!port) return std::nullopt;
  auto addr = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return SocketAddr(addr, *port);
}

// Letters, digits, "-", "." and "_": what host names are made of. Anything else
// (spaces, controls, CR/LF, ":", "/", "@", non-ASCII) could change the request a
// proxy reads, so it is refused before a byte is sent.
bool is_host_name_text(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string addr_text(const asio::ip::address& a) { return a.to_string(); }

}  // namespace

std::string socket_addr_text(const SocketAddr& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", addr_text(ep.address()), ep.port());
  return fmt::format("{}:{}", addr_text(ep.address()), ep.port());
}

// ---- error kinds -----------------------------------------------------------------

std::string_view http_parse_error_text(HttpParseErrorKind kind) {
  switch (kind) {
    case HttpParseErrorKind::HeaderName:
      return "invalid header name";
    case HttpParseErrorKind::HeaderValue:
      return "invalid header value";
    case HttpParseErrorKind::NewLine:
      return "invalid new line";
    case HttpParseErrorKind::Status:
      return "invalid response status";
    case HttpParseErrorKind::Token:
      return "invalid token";
    case HttpParseErrorKind::TooManyHeaders:
      return "too many headers";
    case HttpParseErrorKind::Version:
      return "invalid HTTP version";
  }
  return "invalid response status";
}

// The enumerator's own name, for debug(); http_parse_error_text has the wording for message(). A
// new kind needs an entry in both.
std::string_view http_parse_error_name(HttpParseErrorKind kind) {
  switch (kind) {
    case HttpParseErrorKind::HeaderName:
      return "HeaderName";
    case HttpParseErrorKind::HeaderValue:
      return "HeaderValue";
    case HttpParseErrorKind::NewLine:
      return "NewLine";
    case HttpParseErrorKind::Status:
      return "Status";
    case HttpParseErrorKind::Token:
      return "Token";
    case HttpParseErrorKind::TooManyHeaders:
      return "TooManyHeaders";
    case HttpParseErrorKind::Version:
      return "Version";
  }
  return "Status";
}

std::string_view url_parse_error_text(UrlParseErrorKind kind) {
  switch (kind) {
    case UrlParseErrorKind::EmptyHost:
      return "empty host";
    case UrlParseErrorKind::IdnaError:
      return "invalid international domain name";
    case UrlParseErrorKind::InvalidPort:
      return "invalid port number";
    case UrlParseErrorKind::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlParseErrorKind::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlParseErrorKind::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlParseErrorKind::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlParseErrorKind::SetHostOnCannotBeABaseUrl:
      // The escape is a typographic apostrophe, so this text is not plain ASCII and does not equal
      // one written with "'".
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlParseErrorKind::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "empty host";
}

// The counterpart of url_parse_error_text for debug(); the two switches have to cover the same
// kinds.
std::string_view url_parse_error_name(UrlParseErrorKind kind) {
  switch (kind) {
    case UrlParseErrorKind::EmptyHost:
      return "EmptyHost";
    case UrlParseErrorKind::IdnaError:
      return "IdnaError";
    case UrlParseErrorKind::InvalidPort:
      return "InvalidPort";
    case UrlParseErrorKind::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case UrlParseErrorKind::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case UrlParseErrorKind::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case UrlParseErrorKind::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase:
      return "RelativeUrlWithCannotBeABaseBase";
    case UrlParseErrorKind::SetHostOnCannotBeABaseUrl:
      return "SetHostOnCannotBeABaseUrl";
    case UrlParseErrorKind::Overflow:
      return "Overflow";
  }
  return "EmptyHost";
}

// ---- ProxyError --------------------------------------------------------------------

ProxyError ProxyError::io(Error error) {
  // Like the other factories, this sets the kind and just the field that belongs to it. message()
  // and debug() choose the field to read by the kind, so the two must agree.
  ProxyError e(Kind::IoError);
  e.io_ = std::move(error);
  return e;
}
ProxyError ProxyError::target_parse(std::string text) {
  ProxyError e(Kind::TargetParseError);
  e.text_ = std::move(text);
  return e;
}
ProxyError ProxyError::http_parse(HttpParseErrorKind kind) {
  ProxyError e(Kind::HttpParseError);
  e.http_kind_ = kind;
  return e;
}
ProxyError ProxyError::max_header_length(std::size_t length) {
  ProxyError e(Kind::MaximumResponseHeaderLengthExceeded);
  // number_ is shared: a length here, the status code in http_code, the TLS code in native_tls.
  // The kind says which one it is.
  e.number_ = length;
  return e;
}
ProxyError ProxyError::end_of_file() { return ProxyError(Kind::EndOfFile); }
ProxyError ProxyError::url_bad_scheme(std::string text) {
  ProxyError e(Kind::UrlBadScheme);
  e.text_ = std::move(text);
  return e;
}
ProxyError ProxyError::url_parse(UrlParseErrorKind kind) {
  ProxyError e(Kind::UrlParseScheme);
  e.url_kind_ = kind;
  return e;
}
ProxyError ProxyError::no_http_code() { return ProxyError(Kind::NoHttpCode); }
ProxyError ProxyError::http_code(std::uint16_t code) {
  // Despite its name, this kind reports a code that was not 200; number_ holds the code received.
  ProxyError e(Kind::HttpCode200);
  e.number_ = code;
  return e;
}
ProxyError ProxyError::address_resolution(std::string text) {
  ProxyError e(Kind::AddressResolutionFailed);
  e.text_ = std::move(text);
  return e;
}
ProxyError ProxyError::native_tls(std::int32_t code, std::string message) {
  ProxyError e(Kind::NativeTlsError);
  // Going through 32 unsigned bits stores -1 as 4294967295 with no sign extension. message() and
  // debug() undo it with the reverse casts, so a negative code prints as it was given.
  e.number_ = static_cast<std::uint32_t>(code);
  e.text_ = std::move(message);
  return e;
}

std::string ProxyError::message() const {
  switch (kind_) {
    case Kind::IoError:
      return "IO Error: " + io_.message;
    case Kind::TargetParseError:
      return "Target parse error: " + text_;
    case Kind::HttpParseError:
      return "HTTP parse error: " + std::string(http_parse_error_text(http_kind_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", number_);
    case Kind::EndOfFile:
      return "The end of file is reached";
    case Kind::UrlBadScheme:
      return "The url is error: " + text_;
    case Kind::UrlParseScheme:
      return "The url parse error: " + std::string(url_parse_error_text(url_kind_));
    case Kind::NoHttpCode:
      return "No HTTP code was found in the response";
    case Kind::HttpCode200:
      return fmt::format("The HTTP code is not equal 200: {}", number_);
    case Kind::AddressResolutionFailed:
      return "The proxy address resolution failed: " + text_;
    case Kind::NativeTlsError:
      // The code shows up here only when there is no text. debug() does the opposite: it prints
      // the code and leaves the text out.
      if (!text_.empty()) return "The native tls error: " + text_;
      return fmt::format("The native tls error: error code {}",
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(number_)));
  }
  return "IO Error: unknown";
}

// The form for diagnostics: the kind's name with its value in parentheses. Free text goes through
// debug_quoted, and enum values appear by name, not by their wording.
std::string ProxyError::debug() const {
  switch (kind_) {
    case Kind::IoError:
      return fmt::format("IoError({}: {})", error_kind_name(io_.kind), debug_quoted(io_.message));
    case Kind::TargetParseError:
      return "TargetParseError(" + debug_quoted(text_) + ")";
    case Kind::HttpParseError:
      return "HttpParseError(" + std::string(http_parse_error_name(http_kind_)) + ")";
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("MaximumResponseHeaderLengthExceeded({})", number_);
    case Kind::EndOfFile:
      return "EndOfFile";
    case Kind::UrlBadScheme:
      return "UrlBadScheme(" + debug_quoted(text_) + ")";
    case Kind::UrlParseScheme:
      return "UrlParseScheme(" + std::string(url_parse_error_name(url_kind_)) + ")";
    case Kind::NoHttpCode:
      return "NoHttpCode";
    case Kind::HttpCode200:
      return fmt::format("HttpCode200({})", number_);
    case Kind::AddressResolutionFailed:
      return "AddressResolutionFailed(" + debug_quoted(text_) + ")";
    case Kind::NativeTlsError:
      return fmt::format("NativeTlsError({})",
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(number_)));
  }
  return "IoError";
}

Error ProxyError::to_error() const {
  // Only an IoError keeps its kind; the others become Other. The text gains the "IO Error: "
  // prefix, so a deadline error converted here no longer matches detail::is_deadline_error, which
  // compares the whole message.
  if (kind_ == Kind::IoError) return Error(io_.kind, message());
  return Error(ErrorKind::Other, message());
}

// ---- ProxyScheme -------------------------------------------------------------------

void ProxyScheme::with_auth(std::string_view username, std::string_view password) {
  // Replaces any credentials set before. Both parts are held as Secret values.
  auth_ = ProxyAuth(Secret(username), Secret(password));
}

// "example.com" with 80 gives "example.com:80", and "[::1]" with 443 gives "[::1]:443". Host text
// that already has a port is returned unchanged. An IPv6 address must come in brackets, or its
// colons are taken for a port mark.
std::string with_default_port(std::string_view host, std::uint16_t port) {
  // A bracketed IPv6 literal holds ":" of its own; only "]:" marks its port.
  const bool has_port = (!host.empty() && host.front() == '[')
                            ? host.find("]:") != std::string_view::npos
                            : host.find(':') != std::string_view::npos;
  if (has_port) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

std::string ProxyScheme::host_port() const {
  // Http and Https keep the host text as the URL gave it, perhaps without a port, so the default
  // is added here. Socks5 already holds a full address, whose default port parse_proxy_url filled
  // in.
  if (auto* h = std::get_if<Http>(&v_)) return with_default_port(h->host, 80);
  if (auto* h = std::get_if<Https>(&v_)) return with_default_port(h->host, 443);
  return socket_addr_text(std::get<Socks5>(v_).addr);
}

// The host alone, with neither port nor brackets: "example.com:8080" gives "example.com" and
// "[::1]:443" gives "::1". For Socks5 it is the resolved address, not the name from the URL.
ProxyResult<std::string> ProxyScheme::host() const {
  const std::string* text = nullptr;
  if (auto* h = std::get_if<Http>(&v_)) text = &h->host;
  if (auto* h = std::get_if<Https>(&v_)) text = &h->host;
  if (text) {
    std::string_view t = *text;
    if (!t.empty() && t.front() == '[') {
      // Without a closing bracket, everything after the opening one is taken.
      const auto close = t.find(']');
      return std::string(
          t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    // With no colon, find gives npos and substr keeps the whole text.
    return std::string(t.substr(0, t.find(':')));
  }
  return addr_text(std::get<Socks5>(v_).addr.address());
}

// ---- TargetAddr --------------------------------------------------------------------

ProxyResult<TargetAddr> TargetAddr::parse(std::string_view text) {
  if (auto addr = parse_socket_addr(text)) return TargetAddr{*addr};
  const auto fail = [](std::string_view reason) {
    return std::unexpected(
        ProxyError::target_parse("Target address is invalid: " + std::string(reason)));
  };
  // The last colon splits off the port. If the name part still holds a colon, as in "::1:80",
  // is_host_name_text refuses it.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid address format");
  const auto port = parse_port(text.substr(colon + 1), true);
  if (!port) return fail("invalid address format");
  const auto name = text.substr(0, colon);
  if (name.size() > 255) return fail("overlong domain");
  if (!is_host_name_text(name)) return fail("invalid domain name");
  return TargetAddr{Domain{std::string(name), *port}};
}

std::pair<std::string, std::uint16_t> target_host_port(const TargetAddr& target) {
  // A Domain name is handed on unresolved, which leaves the lookup to the proxy.
  if (auto* d = std::get_if<TargetAddr::Domain>(&target.v)) return {d->name, d->port};
  const auto& ep = std::get<SocketAddr>(target.v);
  // An IPv6 host is returned with its brackets, so connect_request can put ":port" straight after
  // it.
  if (ep.address().is_v6()) {
    // Built by appending: g++ 12 at -O2 and above warns falsely on "literal" + std::string&&.
    std::string bracketed = "[";
    bracketed += addr_text(ep.address());
    bracketed += ']';
    return {std::move(bracketed), ep.port()};
  }
  return {addr_text(ep.address()), ep.port()};
}

// The host is written into the request line and the Host header exactly as given. It must
// therefore have its brackets if it is IPv6 and hold no CR, LF or space; TargetAddr::parse ensures
// the latter for domain names.
std::string connect_request(const ProxyScheme& scheme, std::string_view host, std::uint16_t port) {
  std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (const auto& auth = scheme.auth()) {
    // One block of the final size: no growth copy of the credentials is left behind.
    std::string plain;
    plain.reserve(auth->username.size() + 1 + auth->password.size());
    plain.append(auth->username.view());
    plain.push_back(':');
    plain.append(auth->password.view());
    // The encoded length includes a NUL: "user:pw" is 7 bytes, which makes 12 characters and 13
    // bytes of buffer. The resize below cuts at that NUL, so it does not get into the header.
    std::string encoded(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
    // The plain and encoded buffers are wiped once the header has been added. The returned request
    // still carries the encoded pair, since the proxy has to receive it.
    wipe(plain);
    wipe(encoded);
  }
  // The empty line ends the request head, and it has to come after the optional authorization
  // header.
  request += "\r\n";
  return request;
}

// ---- URL parsing -------------------------------------------------------------------

std::string redact_userinfo(std::string_view url) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t start = 0;
  if (auto sep = url.find("://"); sep != std::string_view::npos && sep < at) {
    // Keeps the scheme and its "://" in front of the stars. The separator counts only when it
    // stands before the "@".
    start = sep + 3;
  } else if (auto colon = url.find(':'); colon != std::string_view::npos && colon < at) {
    // Without "://" the text up to the first colon is kept: "socks5:u:p@h" becomes "socks5:***@h".
    start = colon + 1;
  }
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

ProxyResult<ParsedUrl> parse_url_with_host(std::string_view text) {
  auto url = detail::parse_whatwg_url(text);
  // The two failures of this function differ in kind: a text that does not parse gives
  // UrlParseScheme, one that parses without a host gives UrlBadScheme. parse_proxy_url relies on
  // this to decide whether to try again.
  if (!url) return std::unexpected(ProxyError::url_parse(url.error()));
  ParsedUrl out;
  out.scheme = url->scheme;
  out.username = url->username;
  out.password = url->password;
  out.port = url->port;
  // An empty host is treated as a missing one, so a successful result has a non-empty host that
  // callers may dereference.
  if (url->host && !url->host->empty()) out.host = url->host;
  // The serialised form may name credentials; it reaches error texts only redacted.
  out.serialized = url->serialize();
  if (!out.host)
    return std::unexpected(ProxyError::url_bad_scheme(redact_userinfo(out.serialized)));
  return out;
}

ProxyResult<Proxy> parse_proxy_url(std::string_view text, std::uint64_t ms_timeout) {
  auto url = parse_url_with_host(text);
  if (!url) {
    if (url.error().kind() != ProxyError::Kind::UrlParseScheme) return std::unexpected(url.error());
    url = parse_url_with_host("socks5://" + std::string(text));
    if (!url) return std::unexpected(url.error());
  }
  const auto host_text = [&] {
    // The port is added only when the URL result has one; otherwise ProxyScheme::host_port later
    // supplies 80 or 443.
    return url->port ? fmt::format("{}:{}", *url->host, *url->port) : *url->host;
  };
  std::optional<ProxyScheme> scheme;
  if (url->scheme == "http") {
    scheme.emplace(ProxyScheme::Http{host_text()});
  } else if (url->scheme == "https") {
    scheme.emplace(ProxyScheme::Https{host_text()});
  } else if (url->scheme == "socks5") {
    // Socks5 stores a finished socket address, so its default port has to be settled here and not
    // in host_port().
    const std::uint16_t port = url->port.value_or(1080);
    const std::string& host = *url->host;
    boost::system::error_code ec;
    std::optional<SocketAddr> addr;
    // front() needs a non-empty host, which parse_url_with_host guarantees. For "[::1]" the substr
    // below drops the first and last of 5 characters and leaves "::1".
    if (host.front() == '[') {
      auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
      if (!ec) addr = SocketAddr(a, port);
    } else if (auto a = asio::ip::make_address_v4(host, ec); !ec) {
      addr = SocketAddr(a, port);
    }
    if (!addr) {
      // A host name: resolved here, synchronously, first answer taken.
      auto found = net::resolve_first_address(host, port);
      // A failed lookup becomes an IoError with the resolver's text, while a lookup that succeeds
      // without an address is reported as EmptyHost below.
      if (!found) return std::unexpected(ProxyError::io(found.error()));
      addr = *found;
      if (!addr) return std::unexpected(ProxyError::url_parse(UrlParseErrorKind::EmptyHost));
    }
    scheme.emplace(ProxyScheme::Socks5{*addr});
  } else {
    // Only the scheme name goes into this error, so the URL's credentials stay out of its text.
    return std::unexpected(ProxyError::url_bad_scheme(url->scheme));
  }
  // The password decides: a URL with a user name alone yields a proxy without credentials. This
  // applies to all three schemes.
  if (!url->password.empty()) scheme->with_auth(url->username, url->password);
  // Has to come after with_auth, which builds its Secret from this string.
  wipe(url->password);
  return Proxy{std::move(*scheme), ms_timeout};
}

}  // namespace qem_common::proxy
