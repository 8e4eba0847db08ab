/*
 * Carries an HTTP request to the API through the rendezvous server, packed as one message on a
 * connection opened for it. A POST enters with its URL, body and single header line, which become
 * a header list and bytes; the URL is then reduced to path and query, and the exchange is raced
 * against a deadline. Each request connects, agrees on a key unless WebSocket is selected, sends
 * once and reads one frame. Failures come back as error results, and the only state kept between
 * calls is the heartbeat log throttle.
 */
#include "libzandorix/common/tcp_relay.hpp"
#include "libzandorix/common/api_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libzandorix/common/key_exchange.hpp"
#include "libzandorix/common/rendezvous_latency.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/proxy/proxy.hpp"
#include "qem_common/proxy/whatwg_url.hpp"
#include "qem_common/socket_client/socket_client.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"
#include "qem_common/utf8.hpp"

namespace libzandorix::common {

namespace {

namespace asio = boost::asio;
namespace rv = qem_common::rendezvous;
using qem_common::ErrorKind;
using qem_common::make_error;
constexpr std::string_view kLogTarget = "libzandorix::common";

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Takes server and request by value, so the frame owns them while it is suspended. It sets a time
// limit for connecting only; the caller's deadline bounds the rest.
asio::awaitable<qem_common::Result<rv::HttpProxyResponse>> relay(std::string server,
                                                                  rv::HttpProxyRequest request) {
  auto stream = co_await qem_common::socket_client::connect(server, kRelayConnectTimeoutMs);
  if (!stream) co_return std::unexpected(stream.error());
  // Anyone on the path may answer before the key exchange: a frame too large for a
  // reply is refused at its header. (A WebSocket caps its messages itself.)
  if (auto* tcp = std::get_if<qem_common::tcp::TcpFrameStream>(&stream->transport()))
    tcp->set_max_frame_length(kMaxRelayFrameBytes);
  const std::string key = co_await get_rendezvous_key(true);
  if (qem_common::config::Config2::get_option("allow-websocket") != "Y") {
    // A server that offers no key exchange is talked to in the clear, as the API's
    // own HTTP path to it is; an offer that does not verify ends the relay.
    auto secured = co_await establish_secure_channel(*stream, key, false);
    if (!secured) co_return std::unexpected(secured.error());
  }
  rv::RendezvousMessage out;
  out.set_http_proxy_request(std::move(request));
  if (auto sent = co_await stream->send(out); !sent) co_return std::unexpected(sent.error());
  // There are three outcomes: a read error, an empty optional when the peer closed before
  // answering, or the bytes of a frame.
  auto frame = co_await stream->next();
  if (!frame) co_return make_error(frame.error().kind, "TCP proxy read error: " + frame.error().message);
  if (!frame->has_value())
    co_return make_error(ErrorKind::UnexpectedEof, "TCP proxy connection closed without response");
  auto message = rv::RendezvousMessage::merge_from((*frame)->span());
  if (!message) co_return std::unexpected(message.error());
  // Any other message kind is an error; this does not wait for a further frame. An HTTP status or
  // proxy error inside the response is left to the callers.
  const auto* response = message->http_proxy_response();
  if (!response) co_return make_error(ErrorKind::InvalidData, "Unexpected response from TCP proxy");
  co_return *response;
}

}  // namespace

// Allocated once and never destroyed, so it can still be used while other statics are being torn
// down at exit.
qem_common::ThrottledCounter& HeartbeatRelayLogThrottle() {
  static auto* t = new qem_common::ThrottledCounter(std::chrono::seconds(600));
  return *t;
}

// Reads at most one header, split at the first ": ", so "X: a: b" gives name "X" and value "a: b".
// A line without that separator is dropped. An empty line therefore yields just the JSON content
// type, while "content-type: text/plain" is kept as the only header.
std::vector<rv::HttpHeader> parse_header_line(std::string_view line) {
  std::vector<rv::HttpHeader> headers;
  if (const auto at = line.find(": "); at != std::string_view::npos) {
    rv::HttpHeader h;
    h.name = std::string(line.substr(0, at));
    h.value = std::string(line.substr(at + 2));
    headers.push_back(std::move(h));
  }
  const bool has_type = std::any_of(headers.begin(), headers.end(), [](const rv::HttpHeader& h) {
    return iequals(h.name, "content-type");
  });
  if (!has_type) {
    rv::HttpHeader h;
    h.name = "Content-Type";
    h.value = "application/json";
    headers.insert(headers.begin(), std::move(h));
  }
  return headers;
}

asio::awaitable<qem_common::Result<rv::HttpProxyResponse>> http_request_via_tcp_proxy(
    std::vector<rv::HttpHeader> headers, std::string method, std::string url,
    std::vector<std::uint8_t> body) {
  using namespace asio::experimental::awaitable_operators;
  const std::string configured = qem_common::config::Config::get_rendezvous_server();
  if (configured.empty())
    co_return make_error(ErrorKind::InvalidInput, "No rendezvous server configured for TCP proxy");
  const std::string server = host_with_default_port(configured, kRendezvousPort);

  // The same reading of the URL as the HTTP client's, so that both ask for the same
  // path: dot segments resolved, a backslash read as "/" in http(s), space and non-ASCII
  // percent-encoded.
  auto parsed = qem_common::proxy::detail::parse_whatwg_url(url);
  if (!parsed)
    co_return make_error(ErrorKind::InvalidInput,
                         std::string(qem_common::proxy::url_parse_error_text(parsed.error())));
  std::string path = parsed->path;
  // The request needs a path even when the URL has none. The query is joined back on with its "?",
  // but a fragment is not: "/a?x=1#f" is sent as "/a?x=1".
  if (path.empty()) path = "/";
  std::string relay_path = path;
  if (parsed->query) relay_path += "?" + *parsed->query;

  bool log_now = true;
  std::uint64_t count = 1;
  // Tests the path without the query, so a heartbeat with parameters is throttled too. Other paths
  // keep log_now true and a count of 1, and are logged each time.
  if (path.ends_with("/api/heartbeat")) std::tie(log_now, count) = HeartbeatRelayLogThrottle().tick();
  if (log_now) {
    if (count > 1)
      ZLOG_DEBUG(kLogTarget, "Sending {} {} via TCP proxy to {} (x{})", method, url_origin_for_log(url), server, count);
    else
      ZLOG_DEBUG(kLogTarget, "Sending {} {} via TCP proxy to {}", method, url_origin_for_log(url), server);
  }

  rv::HttpProxyRequest request;
  request.method = method;
  request.path = relay_path;
  request.headers = std::move(headers);
  request.body = std::move(body);

  // The timer starts before the connection, so it covers connecting, key exchange and reply
  // together. The first side to finish cancels the other: index 1 is the timer, index 0 the relay.
  // A relay that fails early returns its error at once instead of waiting for the deadline.
  asio::steady_timer deadline(co_await asio::this_coro::executor, kRelayDeadline);
  auto outcome = co_await (relay(server, std::move(request)) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return make_error(ErrorKind::TimedOut, qem_common::kDeadlineElapsed);
  co_return std::move(std::get<0>(outcome));
}

// Separates two failures: an error result when the exchange itself failed, and a non-empty error
// text inside a response that did arrive. The response's HTTP status is not examined here, and
// invalid UTF-8 in the body is replaced rather than refused.
asio::awaitable<qem_common::Result<std::string>> post_via_tcp_proxy(std::string url,
                                                                    std::string body,
                                                                    std::string header) {
  auto headers = parse_header_line(header);
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  std::string method = "POST";  // named: no temporary inside the awaited call
  auto response = co_await http_request_via_tcp_proxy(std::move(headers), std::move(method),
                                                      std::move(url), std::move(bytes));
  if (!response) co_return std::unexpected(response.error());
  if (!response->error.empty())
    co_return make_error(ErrorKind::Other, "TCP proxy error: " + response->error);
  co_return qem_common::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
}

}  // namespace libzandorix::common
