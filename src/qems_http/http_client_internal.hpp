#pragma once

// What a built client holds and how one request becomes a libcurl easy handle;
// shared by the blocking and the asynchronous client.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/verifier/verifier.hpp"

namespace libzandorix::qems_http::http_client::detail {

struct ClientPlan {
  TlsType kind = TlsType::BuiltinTls;
  bool accept_invalid = false;
  // The trust of the chosen stack; nullopt while accepting invalid certificates.
  std::optional<qem_common::verifier::ClientConfig> trust;
  // Minimum TLS version (a CURL_SSLVERSION_* value).
  long min_tls = CURL_SSLVERSION_TLSv1_2;
  // "" for no proxy; else "http://host:port", "https://host:port", "socks5://addr".
  std::string proxy_url;
  std::string proxy_username;
  std::string proxy_password;  // secret: wiped on destruction, never logged
  // Only the default client of a failed build reads the environment's proxy.
  bool environment_proxy = false;
  // Set when the proxy settings could not be applied: every request fails with it.
  std::optional<std::string> setup_error;
  long total_timeout_ms = 0;  // 0: none

  ClientPlan() = default;
  ClientPlan(const ClientPlan&) = default;
  ~ClientPlan();
};

// One transfer's handle and what its callbacks collect.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  Response response;
  bool head_received = false;
  bool in_redirect_head = false;
  bool body_too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

// Fills `t` for `request` under `plan`; an error when the request cannot be built.
std::optional<HttpError> prepare_transfer(const ClientPlan& plan, const Request& request,
                                          bool head_only, Transfer& t);

// The result of a finished transfer.
HttpResult<Response> finish_transfer(Transfer& t, CURLcode code);

}  // namespace libzandorix::qems_http::http_client::detail
