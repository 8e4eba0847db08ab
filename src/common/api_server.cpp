/*
 * Settles which API server address applies and tests URLs against it. get_api_server builds the
 * address from an explicit value, the rendezvous server or the build's default, and
 * is_api_server_url compares its host with a URL's, which decides whether the POST code may use
 * its relay.
 */
#include "libzandorix/common/api_server.hpp"

#include <fmt/format.h>

#include <optional>

#include "libzandorix/ui_interface/ui_options.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/settings.hpp"
#include "qem_common/proxy/proxy.hpp"
#include "qem_common/socket_client/socket_client.hpp"
#include "zandorix/build_settings.hpp"

namespace libzandorix::common {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The host of a URL (WHATWG rules), or nothing when it does not parse or has none.
std::optional<std::string> url_host_of(std::string_view text) {
  auto parsed = qem_common::proxy::parse_url_with_host(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return *parsed->host;
}

}  // namespace

std::string get_custom_rendezvous_server(std::string_view server) {
  if (!server.empty()) return std::string(server);
  return qem_common::config::FALLBACK_RENDEZVOUS_SERVER().get();
}

// An unset option reads as an empty string, so a test against "Y" treats it as off.
std::string get_builtin_option(std::string_view key) {
  return qem_common::config::BUILTIN_SETTINGS().get(key).value_or(std::string());
}

std::string get_api_server(std::string_view api_server, std::string_view custom_rendezvous) {
  if (qem_common::config::Config::is_device_registration_disabled()) return {};
  std::string address;
  if (!api_server.empty()) {
    address = std::string(api_server);
  } else if (const std::string s = get_custom_rendezvous_server(custom_rendezvous); !s.empty()) {
    // An unchanged result is taken as a server without a port to shift, and the fixed API port is
    // appended instead.
    const std::string t = qem_common::socket_client::offset_port(s, kApiPortOffset);
    address = t != s ? "http://" + t : fmt::format("http://{}:{}", s, kApiPort);
  } else {
    address = zandorix::build::kApiServer;
  }
  // The slash must go first, or the port test below would not see the port at the end.
  if (address.ends_with('/')) address.pop_back();
  constexpr std::string_view kPortText = ":21114";
  if (address.size() >= 6 && address.starts_with("https") && address.ends_with(kPortText) &&
      get_builtin_option("allow-https-21114") != "Y") {
    // Searches from the front after each removal, so an occurrence before the final one goes as
    // well.
    for (auto at = address.find(kPortText); at != std::string::npos; at = address.find(kPortText))
      address.erase(at, kPortText.size());
  }
  return address;
}

bool is_public(std::string_view server) {
  auto host = url_host_of(server);
  if (!host) host = url_host_of("http://" + std::string(server));
  if (!host) return false;
  std::string h = *host;
  if (h.ends_with('.')) h.pop_back();
  const std::string domain = zandorix::build::kPublicDomain;
  // The added dot demands a whole label: for the domain "a.b", "x.a.b" matches and "xa.b" does
  // not.
  return h == domain || h.ends_with("." + domain);
}

// Just the hosts count, without regard to ASCII case; scheme, port and path may differ.
bool is_api_server_url(std::string_view url) {
  const std::string server = get_api_server(ui_interface::get_option("api-server"),
                                            ui_interface::get_option("custom-rendezvous-server"));
  if (server.empty() || is_public(server)) return false;
  const auto a = url_host_of(url);
  const auto b = url_host_of(server);
  return a && b && ascii_lower(*a) == ascii_lower(*b);
}

// Path, query and user info are left out, so they do not reach the log.
std::string url_origin_for_log(std::string_view url) {
  auto parsed = qem_common::proxy::parse_url_with_host(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return "<invalid-url>";
  std::string out = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) out += fmt::format(":{}", *parsed->port);
  return out;
}

}  // namespace libzandorix::common
