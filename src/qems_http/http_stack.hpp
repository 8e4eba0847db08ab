#pragma once

// Between the HTTP clients and their half in the network stacks module (libcurl,
// and OpenSSL for the trust of a handshake): the program decides what client to
// build (its plan: TLS stack, proxy, bounds), the module runs the requests under
// that plan. The module reads the plan and never keeps it beyond a request.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/secret.hpp"
#include "qem_common/tls/client_config.hpp"

namespace libzandorix::qems_http::http_client::detail {

// The lowest TLS version a client offers.
enum class MinTls { Tls1_0, Tls1_2 };

// What a built client holds; made once by the program, shared by every copy of
// the client and read by the module for each request.
struct ClientPlan {
  TlsType kind = TlsType::BuiltinTls;
  bool accept_invalid = false;
  // Whether TLS verifies against the chosen stack's store. The store itself is
  // loaded at the first handshake that needs it (plain HTTP never pays for it) and
  // then kept for the client's life; the module fills these under the mutex.
  bool verify = true;
  std::mutex trust_mutex;
  std::optional<qem_common::tls::ClientConfig> trust;
  std::optional<std::string> trust_error;
  MinTls min_tls = MinTls::Tls1_2;
  // "" for no proxy; else "http://host:port", "https://host:port", "socks5://addr".
  std::string proxy_url;
  std::string proxy_username;
  qem_common::Secret proxy_password;  // never logged
  // Set when the proxy settings could not be applied: every request fails with it.
  std::optional<std::string> setup_error;
  long total_timeout_ms = 0;  // 0: none
  // Fewer than `low_speed_bytes` per second for `low_speed_seconds` on end fails
  // the transfer; 0: no limit.
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  // Requests and the redirects they follow go to https addresses only.
  bool https_only = false;

  ClientPlan() = default;
  ClientPlan(const ClientPlan&) = delete;
  ClientPlan& operator=(const ClientPlan&) = delete;
};

// The certificates a test put in place of the built-in stack's store
// (testing::set_builtin_trust_override), read when a store is loaded.
std::optional<std::string> builtin_trust_override();

struct HttpStack {
  // libcurl's reason for refusing `url` as a proxy address, nothing when it takes
  // it as it is.
  std::optional<std::string> (*check_proxy_url)(const std::string& url);
  // A blocking request (HttpClient::execute; HttpClient::head with `head_only`).
  HttpResult<Response> (*execute)(const ClientPlan& plan, const Request& request, bool head_only);
  // HttpClient::get_to_descriptor.
  HttpResult<Response> (*get_to_descriptor)(const ClientPlan& plan, const std::string& url,
                                            const StreamOptions& options, const BodyTarget& target);
  // AsyncHttpClient::execute, on the awaiting coroutine's executor.
  boost::asio::awaitable<HttpResult<Response>> (*execute_async)(
      std::shared_ptr<const ClientPlan> plan, Request request);
};

inline constexpr const char* kHttpStackSymbol = "zandorix_http_stack";

}  // namespace libzandorix::qems_http::http_client::detail
