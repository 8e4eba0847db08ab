/*
 * Opens a connection to a proxy server and negotiates a tunnel through it to a target, by HTTP
 * CONNECT, by CONNECT inside TLS, or by SOCKS5. open_tunnel resolves the proxy, connects a TCP
 * socket and then branches on the scheme; the chosen handshake turns that socket into the duplex
 * stream of the returned Tunnel. The deadline is applied to the connect and to each handshake
 * separately, so a whole call can take longer than ms_timeout. The HTTPS branch consults a TLS
 * cache keyed by proxy URL, and a successful attempt writes back which TLS stack and certificate
 * setting worked. Sockets are moved into the attempts, so a retry has to connect again.
 */
#include "qem_common/proxy/proxy_connect.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/host_port.hpp"
#include "proxy/deadline.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"
#include "qem_common/proxy/http_response_head.hpp"
#include "qem_common/secret.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"
#include "tls/tls_stack.hpp"

namespace qem_common::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using TcpSocket = asio::ip::tcp::socket;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "qem_common::proxy";


// The tunnel stream after a CONNECT exchange: an 8192-byte read buffer in front
// of the connection, so bytes the proxy sent right behind its reply head are
// served first. Writes go straight through: the framed stream on top flushes
// after every frame, so a write buffer would only hold bytes back.
class BufferedDuplex final : public tcp::DuplexStream {
 public:
  // The buffer gets its full size here because fill() offers all of buf_ to the read, and
  // read_some compares request sizes with buf_.size().
  explicit BufferedDuplex(tcp::DuplexStreamPtr inner)
      : inner_(std::move(inner)), buf_(kTunnelBufferBytes) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  // May return fewer bytes than asked for: with 100 bytes buffered and a 4096-byte request it
  // returns 100 at once, without waiting on the connection for the rest.
  awaitable<tcp::IoResult> read_some(asio::mutable_buffer buffer) override {
    // Without this, a zero-length read on an empty buffer would go on to fill() and wait for data
    // that nobody asked for.
    if (buffer.size() == 0) co_return tcp::IoResult{};
    if (begin_ == end_) {
      // A request at least as large as the buffer skips it and saves a copy. This is correct only
      // while the buffer is empty; otherwise newer bytes would overtake the buffered ones.
      if (buffer.size() >= buf_.size()) co_return co_await inner_->read_some(buffer);
      auto r = co_await fill();
      if (r.ec) co_return r;
    }
    const auto n = std::min(buffer.size(), end_ - begin_);
    std::memcpy(buffer.data(), buf_.data() + begin_, n);
    begin_ += n;
    co_return tcp::IoResult{{}, n};
  }

  // Bytes held here first; else whatever the connection below can tell at once.
  tcp::IoResult try_read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) return tcp::IoResult{};
    // The synchronous path does not refill the buffer; an empty one simply steps aside for the
    // connection below.
    if (begin_ == end_) return inner_->try_read_some(buffer);
    const auto n = std::min(buffer.size(), end_ - begin_);
    std::memcpy(buffer.data(), buf_.data() + begin_, n);
    begin_ += n;
    return tcp::IoResult{{}, n};
  }

  // Buffered bytes have already left the connection, so asking the connection alone would report
  // no input while some is still waiting here.
  bool input_pending() override { return begin_ != end_ || inner_->input_pending(); }

  awaitable<tcp::IoResult> write_some(asio::const_buffer buffer) override {
    co_return co_await inner_->write_some(buffer);
  }

  awaitable<error_code> shutdown() override { co_return co_await inner_->shutdown(); }

  asio::ip::tcp::endpoint local_endpoint(error_code& ec) const override {
    return inner_->local_endpoint(ec);
  }

  void close() override { inner_->close(); }

  // Reads more bytes behind the buffered ones; only called when none are left.
  awaitable<tcp::IoResult> fill() {
    // Resetting both indexes drops anything unread, which is why the buffer must be empty on
    // entry. A read of zero bytes leaves it empty.
    begin_ = end_ = 0;
    auto r = co_await inner_->read_some(asio::buffer(buf_));
    end_ = r.bytes;
    co_return r;
  }

  // The view points into buf_, so the next fill() overwrites what it shows.
  std::string_view buffered() const {
    return std::string_view(buf_.data() + begin_, end_ - begin_);
  }
  // `n` must not exceed buffered().size(): with begin_ past end_, the unsigned difference end_ -
  // begin_ would wrap to a huge length.
  void consume(std::size_t n) { begin_ += n; }

 private:
  tcp::DuplexStreamPtr inner_;
  std::vector<char> buf_;
  // The unread bytes are buf_[begin_, end_). begin_ <= end_ holds throughout, and equality means
  // empty.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Repeats write_some until everything is sent, since one call may take just a part. `data` is a
// view, so its text must stay alive until the coroutine finishes.
awaitable<error_code> write_all(tcp::DuplexStream& s, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto r = co_await s.write_some(asio::buffer(data.data() + done, data.size() - done));
    if (r.ec) co_return r.ec;
    // A write that reports neither progress nor an error would keep this loop spinning, so it
    // counts as a broken pipe.
    if (r.bytes == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
    done += r.bytes;
  }
  co_return error_code{};
}

// redirect_error delivers the outcome as a value instead of an exception. The socket is held by
// reference and must outlive the await.
awaitable<error_code> connect_ec(TcpSocket& sock, SocketAddr addr) {
  error_code ec;
  co_await sock.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The TLS attempts of the HTTPS proxy connector, in the network stacks module.
awaitable<ProxyResult<tcp::DuplexStreamPtr>> builtin_attempt(TcpSocket sock, const Proxy& proxy,
                                                             const TargetAddr& target,
                                                             bool accept_invalid) {
  // The stack is looked up before the socket is handed on. If the lookup fails, the socket
  // parameter is destroyed with this coroutine, which closes it.
  auto stack = tls::detail::tls_stack();
  if (!stack) co_return std::unexpected(ProxyError::io(stack.error()));
  // A named local: g++ 12 destroys a temporary argument of co_await twice.
  auto attempt = (*stack)->proxy_builtin_attempt(std::move(sock), proxy, target, accept_invalid);
  co_return co_await std::move(attempt);
}

awaitable<ProxyResult<tcp::DuplexStreamPtr>> platform_attempt(TcpSocket sock, const Proxy& proxy,
                                                              const TargetAddr& target,
                                                              bool accept_invalid) {
  auto stack = tls::detail::tls_stack();
  if (!stack) co_return std::unexpected(ProxyError::io(stack.error()));
  // A named local: g++ 12 destroys a temporary argument of co_await twice.
  auto attempt = (*stack)->proxy_platform_attempt(std::move(sock), proxy, target, accept_invalid);
  co_return co_await std::move(attempt);
}

// Reads exactly `n` bytes into `out`.
awaitable<error_code> read_exact(TcpSocket& s, void* out, std::size_t n) {
  // async_read completes when the buffer is full or an error occurs. A peer that closes early
  // therefore yields an eof error, and a short read is not mistaken for success.
  error_code ec;
  co_await asio::async_read(s, asio::buffer(out, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

Error socks_error(std::string text) { return Error(ErrorKind::Other, std::move(text)); }

// Covers the failure codes of a SOCKS5 reply; the caller handles 0, success, before asking. The
// views refer to string literals, so they stay valid.
std::string_view socks_reply_text(unsigned char code) {
  switch (code) {
    case 1:
      return "General SOCKS server failure";
    case 2:
      return "Connection not allowed by ruleset";
    case 3:
      return "Network unreachable";
    case 4:
      return "Host unreachable";
    case 5:
      return "Connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "Command not supported";
    case 8:
      return "Address type not supported";
    default:
      return "Unknown error";
  }
}

}  // namespace

// ---- resolution --------------------------------------------------------------------

ProxyResult<SocketAddr> resolve_host_port(std::string_view text, std::uint16_t default_port) {
  // "[::1]:8080" gives the host "::1" and the port text "8080", while "[::1]" alone keeps the
  // default port.
  std::string_view host = text;
  std::string_view port_text;
  bool has_port = false;
  // Brackets are tested first, because cutting "[::1]:8080" at its first colon would leave "[" as
  // the host.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // With no closing bracket, everything after "[" is taken as the host and no port is looked
    // for.
    host = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':') {
      port_text = text.substr(close + 2);
      has_port = true;
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    // The first colon ends the host, so an IPv6 address with a port has to come in brackets.
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    has_port = true;
  }
  // A port that does not parse leaves the scheme's default.
  std::uint16_t port = default_port;
  if (has_port) port = net::parse_port(port_text, true).value_or(default_port);
  auto found = net::resolve_first_address(std::string(host), port);
  // Two outcomes are kept apart: a lookup that failed, and one that succeeded without finding an
  // address. The second reports the text as it was given.
  if (!found) return std::unexpected(ProxyError::io(found.error()));
  const std::optional<SocketAddr>& first = *found;
  if (!first) return std::unexpected(ProxyError::address_resolution(std::string(text)));
  return *first;
}

// A SOCKS5 scheme already carries its address and needs no lookup; the other two resolve their
// host text with the default port 80 or 443. The lookup is not awaited, so it runs on the calling
// thread, outside the deadline. The final std::get throws for any other alternative, so a new
// scheme needs its own line here.
ProxyResult<SocketAddr> resolve_proxy_address(const Proxy& proxy) {
  ZLOG_TRACE(kLogTarget, "Resolving socket address");
  const auto& v = proxy.scheme.variant();
  if (auto* s = std::get_if<ProxyScheme::Socks5>(&v)) return s->addr;
  if (auto* h = std::get_if<ProxyScheme::Http>(&v)) return resolve_host_port(h->host, 80);
  return resolve_host_port(std::get<ProxyScheme::Https>(v).host, 443);
}

// ---- TCP ---------------------------------------------------------------------------

awaitable<Result<TcpSocket>> connect_to_proxy(SocketAddr local, SocketAddr proxy_addr,
                                              std::uint64_t ms_timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = tcp::new_socket(ex, local);
  if (!sock) co_return std::unexpected(sock.error());
  auto ec = co_await detail::with_deadline(ms_timeout, connect_ec(*sock, proxy_addr));
  // The result has two layers: a false outer value means that the deadline passed, while the inner
  // code tells how the connect itself ended.
  if (!ec) co_return std::unexpected(detail::deadline_error());
  if (*ec) co_return std::unexpected(tcp::io_error(*ec));
  error_code ignored;
  // Switches off Nagle's algorithm, so small writes are not held back while earlier data awaits
  // acknowledgement. A failure costs latency rather than correctness and is ignored.
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(*sock);
}

// ---- CONNECT exchange --------------------------------------------------------------

awaitable<ProxyResult<tcp::DuplexStreamPtr>> http_connect_handshake(tcp::DuplexStreamPtr stream,
                                                                    const ProxyScheme& scheme,
                                                                    const TargetAddr& target) {
  // The wrapper goes on before the first read, so bytes that arrive together with the reply head
  // stay in its buffer and reach whoever reads the returned stream.
  auto buffered = std::make_unique<BufferedDuplex>(std::move(stream));
  const auto [host, port] = target_host_port(target);
  std::string request = connect_request(scheme, host, port);
  const auto wec = co_await write_all(*buffered, request);
  // The request is built from the scheme, which can hold credentials. Wiping it before the error
  // check clears it after a failed write as well.
  wipe(request);
  if (wec) co_return std::unexpected(ProxyError::io(tcp::io_error(wec)));

  // Each line read stops once the head would pass the limit by one byte, so a
  // proxy that never ends its head cannot make this buffer grow any further.
  constexpr std::size_t kCap = kMaxResponseHeadBytes + 1;
  std::string reply;
  bool eof = false;
  // Each pass collects one line, up to and including its line feed, and the loop ends at the blank
  // line that closes the head. Whatever follows that line stays in the buffer.
  while (true) {
    std::size_t line_bytes = 0;
    bool got_lf = false;
    const std::size_t line_start = reply.size();
    while (!got_lf && !eof && reply.size() < kCap) {
      // fill() discards unread bytes, so it may run just when the buffer is empty.
      if (buffered->buffered().empty()) {
        auto r = co_await buffered->fill();
        // End of input does not fail at once: the part of a line collected so far still passes the
        // checks below. The next pass then gathers nothing and reports end_of_file.
        if (r.ec == asio::error::eof) {
          eof = true;
          break;
        }
        if (r.ec) co_return std::unexpected(ProxyError::io(tcp::io_error(r.ec)));
      }
      auto avail = buffered->buffered();
      // The line feed is searched for only within the room left under the cap: with 500 bytes
      // buffered and 20 left, at most 20 are looked at and taken.
      std::size_t take = std::min(avail.size(), kCap - reply.size());
      if (auto lf = avail.substr(0, take).find('\n'); lf != std::string_view::npos) {
        take = lf + 1;
        got_lf = true;
      }
      reply.append(avail.substr(0, take));
      buffered->consume(take);
      line_bytes += take;
    }
    if (line_bytes == 0) co_return std::unexpected(ProxyError::end_of_file());
    // A line cut off by the cap is not checked, because the cut may fall inside a multi-byte
    // character. Such a reply gets the length error below instead of a misleading UTF-8 error.
    if ((got_lf || eof) && !json::is_valid_utf8(std::string_view(reply).substr(line_start)))
      co_return std::unexpected(
          ProxyError::io(Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    // `reply` holds at most one byte more than the limit, so a head of exactly the limit still
    // passes.
    if (reply.size() > kMaxResponseHeadBytes)
      co_return std::unexpected(ProxyError::max_header_length(reply.size()));
    // Lines are split at the line feed alone, but only CR LF CR LF ends the head; two bare line
    // feeds do not.
    if (reply.size() >= 4 && reply.ends_with("\r\n\r\n")) break;
  }

  auto head = parse_response_head(reply);
  if (!head) co_return std::unexpected(ProxyError::http_parse(head.error()));
  if (!head->code) co_return std::unexpected(ProxyError::no_http_code());
  // Any code but 200 is refused, other 2xx codes included.
  if (*head->code != 200) co_return std::unexpected(ProxyError::http_code(*head->code));
  // Hands back the wrapper rather than the stream inside it; otherwise bytes read past the head
  // would be lost.
  co_return tcp::DuplexStreamPtr(std::move(buffered));
}

// ---- SOCKS5 ------------------------------------------------------------------------

awaitable<Result<void>> socks5_connect(TcpSocket& socket, const TargetAddr& target,
                                       const std::optional<ProxyAuth>& auth) {
  // Checked before anything is sent, because each length travels in a single byte: 256 would
  // arrive as 0 and shift the fields behind it.
  if (auth) {
    if (auth->username.empty() || auth->username.size() > 255)
      co_return std::unexpected(
          socks_error("Invalid auth values: username length should between 1 to 255"));
    if (auth->password.empty() || auth->password.size() > 255)
      co_return std::unexpected(
          socks_error("Invalid auth values: password length should between 1 to 255"));
  }
  // Wipes the message after the write, whether or not it succeeded, since one of them holds the
  // password. The vector and this lambda are used by reference from the coroutine, so both must
  // live until the await ends; that is why callers pass named locals.
  const auto send = [&socket](std::vector<unsigned char>& bytes) -> awaitable<error_code> {
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    sodium_memzero(bytes.data(), bytes.size());
    co_return ec;
  };

  // Greeting: no authentication, plus user name and password when we have them.
  std::vector<unsigned char> greeting =
      auth ? std::vector<unsigned char>{5, 2, 0, 2} : std::vector<unsigned char>{5, 1, 0};
  if (auto ec = co_await send(greeting)) co_return std::unexpected(tcp::io_error(ec));
  std::array<unsigned char, 2> choice{};
  if (auto ec = co_await read_exact(socket, choice.data(), 2))
    co_return std::unexpected(tcp::io_error(ec));
  if (choice[0] != 5) co_return std::unexpected(socks_error("Invalid response version"));
  if (choice[1] == 0xFF) co_return std::unexpected(socks_error("No acceptable auth methods"));
  // The server may pick the password method although it was not offered. Refusing here is what
  // lets the block below dereference `auth`.
  if (choice[1] == 2 && !auth) co_return std::unexpected(socks_error("Authorization required"));
  if (choice[1] != 0 && choice[1] != 2)
    co_return std::unexpected(socks_error("Unknown auth method"));

  // If the server picks method 0, this block is skipped and the credentials are not sent, even
  // when they were supplied.
  if (choice[1] == 2) {
    std::vector<unsigned char> msg;
    // Reserving the exact size keeps the vector from reallocating, which would leave copies of the
    // password in freed memory that send() cannot wipe. A user name and a password of 4 bytes each
    // give 3 + 4 + 4 = 11 bytes.
    msg.reserve(3 + auth->username.size() + auth->password.size());
    msg.push_back(1);
    msg.push_back(static_cast<unsigned char>(auth->username.size()));
    msg.insert(msg.end(), auth->username.begin(), auth->username.end());
    msg.push_back(static_cast<unsigned char>(auth->password.size()));
    msg.insert(msg.end(), auth->password.begin(), auth->password.end());
    if (auto ec = co_await send(msg)) co_return std::unexpected(tcp::io_error(ec));
    std::array<unsigned char, 2> status{};
    if (auto ec = co_await read_exact(socket, status.data(), 2))
      co_return std::unexpected(tcp::io_error(ec));
    // The password exchange has its own version number, 1, unlike the 5 of the messages around it.
    if (status[0] != 1) co_return std::unexpected(socks_error("Invalid response version"));
    if (status[1] != 0)
      co_return std::unexpected(
          socks_error(fmt::format("Password auth failure, code: {}", status[1])));
  }

  std::vector<unsigned char> req{5, 1, 0};
  std::uint16_t port = 0;
  // A domain name is passed on unresolved, so looking it up is left to the proxy. An address goes
  // out as its raw 4 or 16 bytes.
  if (auto* d = std::get_if<TargetAddr::Domain>(&target.v)) {
    req.push_back(3);
    req.push_back(static_cast<unsigned char>(d->name.size()));
    req.insert(req.end(), d->name.begin(), d->name.end());
    port = d->port;
  } else {
    const auto& ep = std::get<SocketAddr>(target.v);
    if (ep.address().is_v4()) {
      req.push_back(1);
      const auto b = ep.address().to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(4);
      const auto b = ep.address().to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
    port = ep.port();
  }
  // The port is sent high byte first: 443 becomes 1 and 187, as 1 * 256 + 187 = 443.
  req.push_back(static_cast<unsigned char>(port >> 8));
  req.push_back(static_cast<unsigned char>(port & 0xFF));
  if (auto ec = co_await send(req)) co_return std::unexpected(tcp::io_error(ec));

  // The reply is read in full, bound address included, so the tunnel starts
  // right behind it.
  std::array<unsigned char, 4> head{};
  if (auto ec = co_await read_exact(socket, head.data(), 4))
    co_return std::unexpected(tcp::io_error(ec));
  if (head[0] != 5) co_return std::unexpected(socks_error("Invalid response version"));
  if (head[1] != 0) co_return std::unexpected(socks_error(std::string(socks_reply_text(head[1]))));
  if (head[2] != 0) co_return std::unexpected(socks_error("Invalid reserved byte"));
  // Counts the bytes still to come: the bound address plus 2 for its port. That is 6 for IPv4, 18
  // for IPv6, and the length byte plus 2 for a name.
  std::size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      unsigned char len = 0;
      if (auto ec = co_await read_exact(socket, &len, 1))
        co_return std::unexpected(tcp::io_error(ec));
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      co_return std::unexpected(socks_error("Unknown address type"));
  }
  // 257 is the largest `rest`, a name of 255 bytes and the port. The content is not used, but left
  // unread it would show up as the first tunnel data.
  std::array<unsigned char, 257> bound{};
  if (auto ec = co_await read_exact(socket, bound.data(), rest))
    co_return std::unexpected(tcp::io_error(ec));
  co_return Result<void>{};
}

// ---- HTTPS -------------------------------------------------------------------------

awaitable<Result<tcp::DuplexStreamPtr>> connect_https_proxy(TcpSocket socket, const Proxy& proxy,
                                                            std::string tls_cache_url,
                                                            const TargetAddr& target,
                                                            bool accept_invalid) {
  // A single attempt with the platform TLS and no fallback. The result nests three outcomes:
  // deadline passed, handshake failed, or a stream, which is why it is dereferenced twice.
  auto r = co_await detail::with_deadline(
      proxy.ms_timeout, platform_attempt(std::move(socket), proxy, target, accept_invalid));
  if (!r) co_return std::unexpected(detail::deadline_error());
  if (!*r) co_return std::unexpected(r->error().to_error());
  // Reached on success alone, so the cache records a combination that has worked, and open_tunnel
  // starts with it next time.
  tls::upsert_tls_cache(tls_cache_url, tls::TlsType::PlatformTls, accept_invalid);
  co_return std::move(**r);
}

// Tries the built-in TLS first. With nothing cached, failures lead from a strict attempt to one
// that accepts invalid certificates and then to the platform TLS. The reference parameters are
// used across all these awaits, so the caller must keep them alive until the end.
awaitable<Result<tcp::DuplexStreamPtr>> connect_via_proxy(
    std::optional<TcpSocket> stream, SocketAddr local_addr, SocketAddr proxy_addr,
    const Proxy& proxy, const TargetAddr& target, std::string tls_cache_url, bool tls_kind_cached,
    tls::AcceptInvalid builtin_accept_invalid, tls::AcceptInvalid platform_accept_invalid) {
  std::optional<TcpSocket> sock = std::move(stream);
  // Retries pass no stream, because the failed attempt has used up its socket.
  if (!sock) {
    auto s = co_await connect_to_proxy(local_addr, proxy_addr, proxy.ms_timeout);
    if (!s) co_return std::unexpected(s.error());
    sock.emplace(std::move(*s));
  }
  // An unset flag acts as false for this attempt, but it remains distinguishable from false below,
  // where it permits a retry.
  const bool accept = builtin_accept_invalid == true;
  auto r = co_await detail::with_deadline(proxy.ms_timeout,
                                          builtin_attempt(std::move(*sock), proxy, target, accept));
  // A passed deadline ends the sequence here; only a failed handshake leads to the retries.
  if (!r) co_return std::unexpected(detail::deadline_error());
  if (*r) {
    tls::upsert_tls_cache(tls_cache_url, tls::TlsType::BuiltinTls, accept);
    co_return std::move(**r);
  }
  const ProxyError failure = r->error();
  const auto where = socket_addr_text(proxy_addr);
  // The recursive call sets the flag to true, so this branch is taken at most once.
  if (!builtin_accept_invalid.has_value()) {
    ZLOG_WARN(kLogTarget,
              "HTTPS proxy {}: built-in TLS failed ({}), retrying the built-in TLS with invalid "
              "certificates accepted",
              where, failure.message());
    co_return co_await connect_via_proxy(std::nullopt, local_addr, proxy_addr, proxy, target,
                                         std::move(tls_cache_url), tls_kind_cached, true,
                                         platform_accept_invalid);
  }
  // With a cached TLS type the sequence stops, and the built-in failure is returned. Otherwise the
  // platform attempt uses its own flag, where unset counts as false whatever the built-in retry
  // used.
  if (!tls_kind_cached) {
    ZLOG_WARN(kLogTarget,
              "HTTPS proxy {}: built-in TLS failed ({}), falling back to the platform TLS", where,
              failure.message());
    auto s = co_await connect_to_proxy(local_addr, proxy_addr, proxy.ms_timeout);
    if (!s) co_return std::unexpected(s.error());
    co_return co_await connect_https_proxy(std::move(*s), proxy, std::move(tls_cache_url), target,
                                           platform_accept_invalid == true);
  }
  ZLOG_ERROR(kLogTarget, "Connection to the HTTPS proxy server {} failed: {}.", where,
             failure.debug());
  co_return std::unexpected(failure.to_error());
}

// ---- tunnel ------------------------------------------------------------------------

awaitable<Result<Tunnel>> open_tunnel(const Proxy& proxy, std::string target_text,
                                      std::optional<SocketAddr> local) {
  ZLOG_TRACE(kLogTarget, "Connect to proxy server");
  auto proxy_addr = resolve_proxy_address(proxy);
  if (!proxy_addr) co_return std::unexpected(proxy_addr.error().to_error());
  auto target = TargetAddr::parse(target_text);
  if (!target) co_return std::unexpected(target.error().to_error());
  // Without a given local address, the wildcard address of the proxy's own family is used, since
  // an IPv4 socket cannot reach an IPv6 proxy. Port 0 lets the system choose one.
  const SocketAddr from = local ? *local
                                : SocketAddr(proxy_addr->address().is_v6()
                                                 ? asio::ip::address(asio::ip::address_v6::any())
                                                 : asio::ip::address(asio::ip::address_v4::any()),
                                             0);
  auto sock = co_await connect_to_proxy(from, *proxy_addr, proxy.ms_timeout);
  if (!sock) co_return std::unexpected(sock.error());
  error_code ec;
  // Read now because the branches below move the socket away.
  const auto local_addr = sock->local_endpoint(ec);
  if (ec) co_return std::unexpected(tcp::io_error(ec));
  const auto where = socket_addr_text(*proxy_addr);

  const auto& v = proxy.scheme.variant();
  if (std::holds_alternative<ProxyScheme::Http>(v)) {
    ZLOG_TRACE(kLogTarget, "Connect to remote http proxy server: {}", where);
    auto r = co_await detail::with_deadline(
        proxy.ms_timeout,
        http_connect_handshake(tcp::make_tcp_duplex(std::move(*sock)), proxy.scheme, *target));
    if (!r) co_return std::unexpected(detail::deadline_error());
    if (!*r) co_return std::unexpected(r->error().to_error());
    co_return Tunnel{std::move(**r), local_addr};
  }
  if (std::holds_alternative<ProxyScheme::Https>(v)) {
    ZLOG_TRACE(kLogTarget, "Connect to remote https proxy server: {}", where);
    std::string key = "https://" + proxy.scheme.host_port();
    // Both cache entries are read before `key` is moved into a connector, which later stores its
    // result under the same key.
    const auto kind = tls::get_cached_tls_type(key);
    const auto accept = tls::get_cached_tls_accept_invalid_cert(key);
    Result<tcp::DuplexStreamPtr> r;
    switch (kind.value_or(tls::TlsType::BuiltinTls)) {
      case tls::TlsType::Plain:
        co_return std::unexpected(
            Error(ErrorKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy"));
      case tls::TlsType::PlatformTls:
        r = co_await connect_https_proxy(std::move(*sock), proxy, std::move(key), *target,
                                         accept == true);
        break;
      case tls::TlsType::BuiltinTls:
        // value_or above hides whether the built-in type was cached or merely the default.
        // has_value() passes that on, since it decides whether the platform TLS may be tried.
        r = co_await connect_via_proxy(std::move(*sock), from, *proxy_addr, proxy, *target,
                                       std::move(key), kind.has_value(), accept, accept);
        break;
    }
    if (!r) co_return std::unexpected(r.error());
    co_return Tunnel{std::move(*r), local_addr};
  }
  ZLOG_TRACE(kLogTarget, "Connect to remote socket5 proxy server: {}", where);
  // The SOCKS5 exchange reads exact byte counts, so it can run on the bare socket without a
  // buffer; the socket is wrapped as a stream only after it succeeds.
  auto r = co_await detail::with_deadline(proxy.ms_timeout,
                                          socks5_connect(*sock, *target, proxy.scheme.auth()));
  if (!r) co_return std::unexpected(detail::deadline_error());
  if (!*r) co_return std::unexpected(r->error());
  co_return Tunnel{tcp::make_tcp_duplex(std::move(*sock)), local_addr};
}

}  // namespace qem_common::proxy
