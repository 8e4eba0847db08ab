// The HTTP clients' requests on libcurl, inside the network stacks module: one
// easy handle per request, the plan's trust put into each handshake, and the
// blocking and streamed requests.

#include "http/transfer.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "macsys/file_write.hpp"
#include "qem_common/log.hpp"
#include "qem_common/tls/platform_trust.hpp"
#include "qem_common/verifier/verifier.hpp"
#include "qems_http/curl_codes.hpp"

namespace libzandorix::qems_http::http_client::stack {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::qems_http::http_client";
// One more redirect than this ends the request with CURLE_TOO_MANY_REDIRECTS.
constexpr long kMaxRedirects = 10;

// The program reads result codes by number (qems_http/curl_codes.hpp); each row
// must be libcurl's own code of that name.
struct CurlName {
  int code;
  std::string_view name;
};
// The code and its spelling come from one token, so they cannot drift apart: CURLE_OK becomes
// {CURLE_OK, "CURLE_OK"}.
#define ZANDORIX_CURL_NAME(code) CurlName{code, #code}
constexpr std::array kCurlNames = {
    ZANDORIX_CURL_NAME(CURLE_OK),
    ZANDORIX_CURL_NAME(CURLE_UNSUPPORTED_PROTOCOL),
    ZANDORIX_CURL_NAME(CURLE_FAILED_INIT),
    ZANDORIX_CURL_NAME(CURLE_URL_MALFORMAT),
    ZANDORIX_CURL_NAME(CURLE_NOT_BUILT_IN),
    ZANDORIX_CURL_NAME(CURLE_COULDNT_RESOLVE_PROXY),
    ZANDORIX_CURL_NAME(CURLE_COULDNT_RESOLVE_HOST),
    ZANDORIX_CURL_NAME(CURLE_COULDNT_CONNECT),
    ZANDORIX_CURL_NAME(CURLE_WEIRD_SERVER_REPLY),
    ZANDORIX_CURL_NAME(CURLE_HTTP2),
    ZANDORIX_CURL_NAME(CURLE_PARTIAL_FILE),
    ZANDORIX_CURL_NAME(CURLE_HTTP_RETURNED_ERROR),
    ZANDORIX_CURL_NAME(CURLE_WRITE_ERROR),
    ZANDORIX_CURL_NAME(CURLE_READ_ERROR),
    ZANDORIX_CURL_NAME(CURLE_OUT_OF_MEMORY),
    ZANDORIX_CURL_NAME(CURLE_OPERATION_TIMEDOUT),
    ZANDORIX_CURL_NAME(CURLE_RANGE_ERROR),
    ZANDORIX_CURL_NAME(CURLE_SSL_CONNECT_ERROR),
    ZANDORIX_CURL_NAME(CURLE_BAD_DOWNLOAD_RESUME),
    ZANDORIX_CURL_NAME(CURLE_FUNCTION_NOT_FOUND),
    ZANDORIX_CURL_NAME(CURLE_ABORTED_BY_CALLBACK),
    ZANDORIX_CURL_NAME(CURLE_BAD_FUNCTION_ARGUMENT),
    ZANDORIX_CURL_NAME(CURLE_TOO_MANY_REDIRECTS),
    ZANDORIX_CURL_NAME(CURLE_GOT_NOTHING),
    ZANDORIX_CURL_NAME(CURLE_SSL_ENGINE_NOTFOUND),
    ZANDORIX_CURL_NAME(CURLE_SEND_ERROR),
    ZANDORIX_CURL_NAME(CURLE_RECV_ERROR),
    ZANDORIX_CURL_NAME(CURLE_SSL_CERTPROBLEM),
    ZANDORIX_CURL_NAME(CURLE_SSL_CIPHER),
    ZANDORIX_CURL_NAME(CURLE_PEER_FAILED_VERIFICATION),
    ZANDORIX_CURL_NAME(CURLE_BAD_CONTENT_ENCODING),
    ZANDORIX_CURL_NAME(CURLE_FILESIZE_EXCEEDED),
    ZANDORIX_CURL_NAME(CURLE_SSL_CACERT_BADFILE),
    ZANDORIX_CURL_NAME(CURLE_SSL_ISSUER_ERROR),
    ZANDORIX_CURL_NAME(CURLE_PROXY),
    ZANDORIX_CURL_NAME(CURLE_SSL_CLIENTCERT),
};
#undef ZANDORIX_CURL_NAME

// Compares the tables at compile time, in any order: the sizes must agree and each row of the
// program's table must match a row here in both name and number. A code added to one table
// therefore has to be added to the other.
constexpr bool codes_are_curls() {
  if (kCurlNames.size() != detail::kCurlCodes.size()) return false;
  for (const auto& row : detail::kCurlCodes) {
    bool found = false;
    for (const auto& curl : kCurlNames)
      found = found || (curl.name == row.name && curl.code == row.code);
    if (!found) return false;
  }
  return true;
}
static_assert(codes_are_curls(), "qems_http/curl_codes.hpp differs from libcurl's codes");
static_assert(detail::kCurlOperationTimedOut == CURLE_OPERATION_TIMEDOUT);
static_assert(detail::kCurlFileSizeExceeded == CURLE_FILESIZE_EXCEEDED);

// Called at the start of the functions here that use libcurl first. Concurrent first callers wait
// until the one initialisation is over.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      // The process cannot make any HTTP request; that is a broken installation.
      fmt::print(stderr, "libcurl could not be initialised\n");
      std::abort();
    }
  });
}

// The built-in stack's configuration with a test's store in place of its own.
qem_common::Result<qem_common::verifier::ClientConfig> builtin_config(bool accept_invalid) {
  auto config = qem_common::verifier::client_config(accept_invalid);
  // A failed configuration and one that accepts any certificate both go back as they are; a store
  // would make no difference to either.
  if (!config || accept_invalid) return config;
  std::optional<std::string> pem = detail::builtin_trust_override();
  if (!pem) return config;
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  // Reads until no further certificate can be parsed. The store takes its own reference to each
  // one, hence the free. Text without any certificate yields an empty store, under which no server
  // verifies.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue, where a later TLS
  // call could mistake it for its own.
  ERR_clear_error();
  // The context takes over our reference and frees its former store, so `store` is not freed here.
  SSL_CTX_set_cert_store(config->native_handle(), store);
  return config;
}

// The value is a floor, not an exact version: newer protocol versions can still be negotiated.
// Anything other than Tls1_0 asks for at least TLS 1.2.
long curl_tls_version(detail::MinTls min) {
  return min == detail::MinTls::Tls1_0 ? CURL_SSLVERSION_TLSv1_0 : CURL_SSLVERSION_TLSv1_2;
}

// Header lines of the request as libcurl wants them; "Name:" with nothing after
// it would remove a header, so an empty value is sent as "Name;".
std::string header_line(const Header& h) {
  // For example, "X-Tag" with an empty value becomes "X-Tag;", which libcurl sends as "X-Tag:";
  // with the value "a" it becomes "X-Tag: a".
  if (h.value.empty()) return h.name + ";";
  return h.name + ": " + h.value;
}

// Accepts visible ASCII without separators: "X-Id" passes, while "X Id" fails on its space and
// "X:Id" on its colon. An empty name is refused too.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

// Refuses control characters except tab. A line break would start a new header line, and a NUL
// would cut the text short when it is passed on as a C string. An empty value and bytes from 0x80
// up are accepted.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Collects the body in memory. libcurl has already undone any compression, so the limit counts
// decoded bytes; a body of exactly kMaxResponseBody still fits.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->response.body.size() + len > kMaxResponseBody) {
    // Lets finish_transfer name the limit instead of reporting a plain write error.
    t->body_too_large = true;
    return 0;  // CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

// Gets one header line per call and builds up the response's status and headers. It returns the
// full length even for lines it ignores, since any other value would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new head, so whatever an interim response or a redirect left behind is
  // dropped; the response ends up with the last head only.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->response.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      // Takes at most three characters after the first space: in "HTTP/1.1 404 Not Found" the
      // space is at 8, so positions 9 to 11 give 4, 40, 404. A character that is not a digit
      // counts as 0.
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i)
        status = status * 10 + (line[i] >= '0' && line[i] <= '9' ? line[i] - '0' : 0);
      t->response.status = status;
    }
    return len;
  }
  if (line.empty()) {
    // The end of one head: the final one unless libcurl follows a redirect from it.
    const long s = t->response.status;
    const bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                          t->response.header("Location") != nullptr;
    // Interim heads such as 100 do not count, and neither does a redirect that names a Location.
    if (s >= 200 && !redirect) t->head_received = true;
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Repeated headers are kept as separate entries in the order they arrived.
  t->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

// A connection is ready for the request: what is sent from here on is the request.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // This runs again for each request of a redirect chain, so the counters below start afresh.
  // `request_written` is left alone: once one request has gone out whole, that stays true.
  t->request_started = true;
  t->head_end_match = 0;
  t->head_written = false;
  t->body_written = 0;
  return CURL_PREREQFUNC_OK;
}

// libcurl reports each piece of the request as it hands it to the connection,
// head and body alike (the rest of a head that did not go out at once comes as
// data): the head ends at the first blank line, the body follows.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Nothing is counted before on_prereq has run, which leaves out a proxy's CONNECT, nor after the
  // request is known to be complete.
  if ((type != CURLINFO_HEADER_OUT && type != CURLINFO_DATA_OUT) || !t->request_started ||
      t->request_written)
    return 0;
  std::size_t i = 0;
  for (; i < size && !t->head_written; ++i) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    // The match count survives between calls, so a blank line split over two pieces is still
    // found. After a mismatch, a '\r' may itself begin the ending: "\r\r\n\r\n" counts 1, 1, 2, 3,
    // 4.
    if (data[i] == kHeadEnd[static_cast<std::size_t>(t->head_end_match)])
      ++t->head_end_match;
    else
      t->head_end_match = data[i] == '\r' ? 1 : 0;
    if (t->head_end_match == static_cast<int>(kHeadEnd.size())) t->head_written = true;
  }
  // `i` is the number of bytes that belonged to the head. If a piece of 120 bytes ends the head
  // with its 100th, 20 go to the body; once the head is done, `i` stays 0 and the whole piece
  // counts.
  t->body_written += size - i;
  // Without a body, `body_size` is 0 and the end of the head completes the request.
  if (t->head_written && t->body_written >= t->body_size) t->request_written = true;
  return 0;
}

// Runs while libcurl sets up a TLS connection, to the server or to an HTTPS proxy, and swaps in
// the plan's certificate store. Any result but CURLE_OK makes that connection fail.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* plan = static_cast<ClientPlan*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!plan->verify) return CURLE_OK;
  auto trust = trust_config(*plan);
  if (!trust) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(trust->native_handle());
  // Setting the store hands over one reference, so an extra one is taken first. Otherwise freeing
  // this connection's context would take the store away from the cached configuration.
  if (!store || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(ctx, store);
  return CURLE_OK;
}

// What a streamed GET keeps beside its transfer.
struct Stream {
  // The three pointers are borrowed from get_to_descriptor, whose blocking call outlasts every
  // callback.
  Transfer* t = nullptr;
  const StreamOptions* options = nullptr;
  const BodyTarget* target = nullptr;
  // Ensures that the target is asked at most once per transfer.
  bool decided = false;
  int fd = -1;            // -1: the body is not wanted
  // Bytes handed to the descriptor so far; with a limit set, never more than `max_bytes`.
  std::uint64_t written = 0;
  bool too_large = false;
  std::optional<std::string> write_error;
};

// The final head is in: check the announced size, then ask where the body goes.
bool decide_target(Stream& s) {
  // Set before anything can fail, so a refusal is not followed by a second question.
  s.decided = true;
  // A limit of 0 means no limit.
  if (s.options->max_bytes > 0) {
    if (const std::string* length = s.t->response.header("Content-Length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // Only a complete number is trusted to refuse early: with a limit of 1000, "1500" is
      // refused, "1000" passes and "12x" is ignored. A number too big for 64 bits exceeds any
      // limit. Bodies that slip past are still counted in on_stream_body.
      if ((ec == std::errc() && end == length->data() + length->size() && n > s.options->max_bytes) ||
          ec == std::errc::result_out_of_range) {
        s.too_large = true;
        return false;
      }
    }
  }
  // Three answers are possible: an error, which ends the transfer; no descriptor, which means only
  // the head is wanted; or a descriptor to write to, which is not closed here.
  auto chosen = (*s.target)(s.t->response);
  if (!chosen) {
    s.write_error = std::move(chosen.error());
    return false;
  }
  if (*chosen) s.fd = **chosen;
  return true;
}

size_t on_stream_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t len = on_header(data, size, n, s->t);
  // Decides as soon as the final head ends, so the target is asked even when no body follows.
  // Returning 0 for a non-empty line aborts the transfer.
  if (s->t->head_received && !s->decided && !decide_target(*s)) return 0;
  return len;
}

size_t on_stream_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t len = size * n;
  // Makes up for a decision that on_stream_header has not made by the time body data arrives.
  if (!s->decided && !decide_target(*s)) return 0;
  // The abort surfaces as CURLE_WRITE_ERROR, which get_to_descriptor turns back into success.
  if (s->fd < 0) return 0;  // the head was all the caller wanted
  // Subtracting from the limit cannot wrap, because `written` never exceeds it; adding could. With
  // a limit of 1000 and 900 written, a piece of 100 is taken, while one of 101 is refused whole.
  if (s->options->max_bytes > 0 && len > s->options->max_bytes - s->written) {
    s->too_large = true;
    return 0;
  }
  // Pieces written earlier stay in the descriptor when a later one fails.
  if (auto written = macsys::write_all(s->fd, {data, len}); !written) {
    s->write_error = std::move(written.error().message);
    return 0;
  }
  s->written += len;
  return len;
}

}  // namespace

qem_common::Result<qem_common::tls::ClientConfig> trust_config(ClientPlan& plan) {
  // Held while loading too, so handshakes that start together load the store once and the others
  // wait for it.
  std::lock_guard lock(plan.trust_mutex);
  if (plan.trust) return *plan.trust;
  // A failure is remembered as well: later handshakes under this plan get the same message without
  // another attempt, though with the kind Other.
  if (plan.trust_error)
    return qem_common::make_error(qem_common::ErrorKind::Other, *plan.trust_error);
  // Plain and PlatformTls use the platform's trust; every other kind uses the built-in stack's.
  auto config = plan.kind == TlsType::Plain || plan.kind == TlsType::PlatformTls
                    ? qem_common::tls::platform_client_config(false)
                    : builtin_config(false);
  if (!config) {
    ZLOG_INFO(kLogTarget, "Failed to create a client: {}", config.error().message);
    plan.trust_error = config.error().message;
    return std::unexpected(config.error());
  }
  plan.trust = *config;
  return *config;
}

// The handle goes before the header list it points to. After an asynchronous transfer `easy` is
// already null and only the list is left.
Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (headers) curl_slist_free_all(headers);
}

// Creates the handle and sets every option common to blocking, streamed and asynchronous requests.
// On an early return, whatever `t` holds by then is freed by its destructor. `t` must stay in
// place until the transfer ends, since libcurl keeps pointers into it.
std::optional<HttpError> prepare_transfer(const ClientPlan& plan, const Request& request,
                                          bool head_only, Transfer& t) {
  ensure_curl();
  // A plan that could not be set up reports its error on each request, before any handle exists.
  if (plan.setup_error) return HttpError(HttpError::kConfigError, *plan.setup_error);
  t.easy = curl_easy_init();
  if (!t.easy) return HttpError(CURLE_FAILED_INIT, "could not create a transfer");
  CURL* e = t.easy;
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return HttpError(CURLE_BAD_FUNCTION_ARGUMENT, "invalid request header");
    // libcurl copies the line, so the temporary string may go.
    t.headers = curl_slist_append(t.headers, header_line(h).c_str());
  }
  // libcurl's own additions that this client does not send.
  t.headers = curl_slist_append(t.headers, "Expect:");
  t.headers = curl_slist_append(t.headers, "Accept: */*");

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // The same list governs redirects, so an https-only plan cannot be led to plain HTTP.
  const char* protocols = plan.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // With no bits set, a POST redirected by 301, 302 or 303 continues as a GET.
  curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
  // Only these two encodings are offered, and libcurl decodes them before the body callback sees
  // the data.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, zstd");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Keeps a proxy's answer to CONNECT away from on_header, which would otherwise take it for the
  // server's response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  // Verbose only so that libcurl reports what it sent; nothing goes to stderr
  // while a debug function is set.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  // A total timeout of 0 or less sets no limit.
  if (plan.total_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, plan.total_timeout_ms);
  // Both values are needed: a transfer is given up when it stays below this many bytes per second
  // for this many seconds.
  if (plan.low_speed_bytes > 0 && plan.low_speed_seconds > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, plan.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, plan.low_speed_seconds);
  }

  // This comes first, so a head-only request ignores the method and body it was given. A GET
  // matches none of the branches, and its body is not sent.
  if (head_only) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // libcurl does not copy the body, so it is kept in `t`. The size is passed explicitly because
    // the body may contain NUL bytes.
    t.request_body = request.body;
    t.body_size = t.request_body.size();
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t.request_body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Setting post fields makes libcurl send a body under the custom method. They are left out
    // when there is none, so a bare DELETE goes out without one.
    if (!request.body.empty()) {
      t.request_body = request.body;
      t.body_size = t.request_body.size();
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request_body.size()));
    }
  }

  // TLS of the server (and of an HTTPS proxy): the plan's store, nothing of
  // libcurl's own defaults.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<ClientPlan*>(&plan));  // locks itself
  curl_easy_setopt(e, CURLOPT_SSLVERSION, curl_tls_version(plan.min_tls));
  // These two switches make libcurl check the chain and the host name; on_ssl_ctx only supplies
  // the certificates to check against. Both are turned off together.
  const long verify = plan.accept_invalid ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, plan.accept_invalid ? 0L : 2L);

  if (!plan.proxy_url.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, plan.proxy_url.c_str());
    // An HTTP or HTTPS proxy forwards http:// requests in absolute form; libcurl
    // tunnels https:// with CONNECT on its own. Proxies commonly allow CONNECT
    // only to TLS ports, so tunnelling plain HTTP would be refused.
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 0L);
    if (!plan.proxy_username.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, plan.proxy_username.c_str());
      // libcurl keeps its own copy; ours is the terminated text it needs, wiped here.
      std::string password = plan.proxy_password.str();
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str());
      qem_common::wipe(password);
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // and none from the environment
  }
  return std::nullopt;
}

// Moves the response out, so it can be called once per transfer. Success means that the exchange
// completed, whatever the status: a 404 comes back as a Response, not as an error.
HttpResult<Response> finish_transfer(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) return std::move(t.response);
  // The buffer holds the specific message when libcurl wrote one; otherwise the general text for
  // the code is used.
  std::string detail = t.error_buffer[0] ? t.error_buffer : curl_easy_strerror(code);
  if (t.body_too_large)
    detail = fmt::format("response body larger than {} bytes", kMaxResponseBody);
  // The last argument is true when a response head arrived or a whole request went out, that is,
  // when the server may already have acted.
  return std::unexpected(
      HttpError(code, std::move(detail), t.head_received || t.request_written));
}


std::optional<std::string> check_proxy_url(const std::string& url) {
  ensure_curl();
  CURLU* u = curl_url();
  // Only the syntax is checked; nothing is contacted. The flag lets schemes through that this
  // libcurl does not itself support. No value returned means that the URL parsed.
  const CURLUcode uc =
      u ? curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) : CURLUE_OUT_OF_MEMORY;
  if (u) curl_url_cleanup(u);
  if (uc != CURLUE_OK) return std::string(curl_url_strerror(uc));
  return std::nullopt;
}

// Blocks the calling thread until the transfer ends.
HttpResult<Response> execute(const ClientPlan& plan, const Request& request, bool head_only) {
  Transfer t;
  if (auto err = prepare_transfer(plan, request, head_only, t)) return std::unexpected(*err);
  const CURLcode code = curl_easy_perform(t.easy);
  return finish_transfer(t, code);
}

HttpResult<Response> get_to_descriptor(const ClientPlan& plan, const std::string& url,
                                       const StreamOptions& options, const BodyTarget& target) {
  Request request;
  request.url = url;
  Transfer t;
  if (auto err = prepare_transfer(plan, request, false, t)) return std::unexpected(*err);
  Stream s;
  s.t = &t;
  s.options = &options;
  s.target = &target;
  CURL* e = t.easy;
  // Replaces the collecting callbacks set by prepare_transfer, so `response.body` stays empty and
  // the data goes to the descriptor.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  // Set even when it is 0, so the plan's total timeout never applies to a streamed request; 0
  // means no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  if (options.connect_timeout_ms > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  // Otherwise the plan's own low-speed limits, if any, stay in force.
  if (options.low_speed_bytes > 0 && options.low_speed_seconds > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
  }
  // Can only narrow the plan: when it is false, an https-only plan remains so.
  if (options.https_only) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  const CURLcode code = curl_easy_perform(e);
  // Both of our own reasons for stopping reach libcurl as the same write error, so they are looked
  // at before `code`.
  if (s.too_large)
    return std::unexpected(HttpError(
        CURLE_FILESIZE_EXCEEDED,
        fmt::format("response body larger than {} bytes", options.max_bytes),
        t.head_received || t.request_written));
  if (s.write_error) return std::unexpected(HttpError(CURLE_WRITE_ERROR, *s.write_error, true));
  // The caller wanted only the head and the body was cut off on purpose, so this write error
  // counts as success.
  if (code == CURLE_WRITE_ERROR && s.decided && s.fd < 0) {
    t.response.body.clear();
    return std::move(t.response);
  }
  return finish_transfer(t, code);
}

}  // namespace libzandorix::qems_http::http_client::stack
