#pragma once

// What a built client holds and how one request becomes a libcurl easy handle;
// shared by the blocking and the asynchronous client.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/secret.hpp"
#include "qem_common/verifier/verifier.hpp"

namespace libzandorix::qems_http::http_client::detail {

struct ClientPlan {
  TlsType kind = TlsType::BuiltinTls;
  bool accept_invalid = false;
  // Whether TLS verifies against the chosen stack's store. The store itself is
  // loaded at the first handshake that needs it (plain HTTP never pays for it) and
  // then kept for the client's life.
  bool verify = true;
  std::mutex trust_mutex;
  std::optional<qem_common::verifier::ClientConfig> trust;
  std::optional<std::string> trust_error;
  // Minimum TLS version (a CURL_SSLVERSION_* value).
  long min_tls = CURL_SSLVERSION_TLSv1_2;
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

  // The store for a handshake (loading it on first use), or the reason it could
  // not be built. Safe from any thread.
  qem_common::Result<qem_common::verifier::ClientConfig> trust_config();
};

// One transfer's handle and what its callbacks collect.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  Response response;
  bool head_received = false;
  bool in_redirect_head = false;
  // Whether one whole request (head and body) went out on a connection; from
  // then on the server may have acted on it, whatever fails afterwards. Counted
  // from the bytes libcurl reports as sent once a connection (proxy tunnel and
  // TLS included) is ready for the request, so a proxy's CONNECT never counts.
  bool request_written = false;
  bool request_started = false;
  int head_end_match = 0;         // how much of "\r\n\r\n" the last bytes sent match
  bool head_written = false;
  std::uint64_t body_written = 0;
  std::uint64_t body_size = 0;    // of the request as built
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
