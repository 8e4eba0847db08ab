#pragma once

// How one request becomes a libcurl easy handle under a client's plan; shared by
// the blocking and the asynchronous client, inside the network stacks module.

#include <curl/curl.h>

#include <cstdint>
#include <optional>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/error.hpp"
#include "qem_common/tls/client_config.hpp"
#include "qems_http/http_stack.hpp"

namespace libzandorix::qems_http::http_client::stack {

using detail::ClientPlan;

// The plan's store for a handshake (loading it on first use), or the reason it
// could not be built. Safe from any thread.
qem_common::Result<qem_common::tls::ClientConfig> trust_config(ClientPlan& plan);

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

// The table's entries (qems_http/http_stack.hpp).
std::optional<std::string> check_proxy_url(const std::string& url);
HttpResult<Response> execute(const ClientPlan& plan, const Request& request, bool head_only);
HttpResult<Response> get_to_descriptor(const ClientPlan& plan, const std::string& url,
                                       const StreamOptions& options, const BodyTarget& target);
boost::asio::awaitable<HttpResult<Response>> execute_async(std::shared_ptr<const ClientPlan> plan,
                                                           Request request);

}  // namespace libzandorix::qems_http::http_client::stack
