#include "libzandorix/updater/strict_client.hpp"

#include <boost/url/parse.hpp>

#include "qem_common/tls/tls_cache.hpp"

namespace libzandorix::updater {

namespace http = libzandorix::qems_http::http_client;

qem_common::Result<http::HttpClient> create_strict_http_client(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed)
    return qem_common::make_error(qem_common::ErrorKind::InvalidInput, parsed.error().message());
  // The scheme compares as a URL parser leaves it: in lower case.
  std::string scheme(parsed->scheme());
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "https")
    return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                  "Strict HTTP client requires HTTPS: " + url);
  const auto kind = qem_common::tls::get_cached_tls_type(url);
  const auto accept_invalid = qem_common::tls::get_cached_tls_accept_invalid_cert(url);
  // Settled only when a kind is known and invalid certificates were not accepted.
  const bool settled = kind.has_value() && accept_invalid == std::optional<bool>(false);
  // The test request is held to https as the download is: a redirect to plain http
  // would send it to a foreign host in clear text.
  return http::get_with_tls_fallback(url, url, settled ? *kind : http::TlsType::BuiltinTls,
                                     settled, false, false, true);
}

}  // namespace libzandorix::updater
