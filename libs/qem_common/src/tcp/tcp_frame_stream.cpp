#include "qem_common/tcp/tcp_frame_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "macsys/os_error.hpp"
#include "macsys/unique_fd.hpp"
#include "net/host_port.hpp"
#include "qem_common/log.hpp"
#include "tcp/receive_wait.hpp"

namespace qem_common::tcp {

namespace {

constexpr std::string_view kLogTarget = "qem_common::tcp";

namespace asio = boost::asio;
using asio::awaitable;
using bytes_codec::ByteBuffer;
using Clock = std::chrono::steady_clock;

// Where the decoder must not be disturbed: a read into the read buffer's free room
// is running (InFlight), or has finished and its result waits to be taken (Done).
enum class ReadState { Idle, InFlight, Done };

// Most free room a read asks for (the codec grows the buffer by as much at most
// when a header announces a payload).
constexpr std::size_t kMaxReadRoomBytes = bytes_codec::kMaxReserveBytes;

// The room the next read asks for once a read of `given` bytes of room came back full.
std::size_t next_read_room(std::size_t given) {
  return std::min(std::max(2 * given, kFrameBufferBytes), kMaxReadRoomBytes);
}

}  // namespace

Error io_error(const boost::system::error_code& ec) {
  namespace err = asio::error;
  ErrorKind kind = ErrorKind::Other;
  // Only the end of the stream and the resolver's misses come from outside the
  // system's codes; every errno takes the kind the OS layer gives it.
  if (ec == err::eof) kind = ErrorKind::UnexpectedEof;
  else if (ec == err::host_not_found || ec == err::host_not_found_try_again) kind = ErrorKind::NotFound;
  else if (ec.category() == boost::system::system_category()) kind = macsys::os_error_kind(ec.value());
  return Error(kind, ec.message());
}

Clock::time_point deadline_after_ms(std::uint64_t ms) {
  const auto now = Clock::now();
  constexpr auto kFar = std::chrono::hours(24 * 365 * 30);
  using Rep = Clock::duration::rep;
  const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) ||
      static_cast<Rep>(ms) >= headroom.count()) {
    return now + kFar;
  }
  return now + std::chrono::milliseconds(static_cast<Rep>(ms));
}

std::string endpoint_text(const Endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

Result<asio::ip::tcp::socket> new_socket(const asio::any_io_executor& executor, const Endpoint& local) {
  const int family = local.address().is_v6() ? AF_INET6 : AF_INET;
  macsys::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return std::unexpected(io_error({errno, boost::system::system_category()}));
  const int one = 1;
  // Reuse lets a second connection leave from the address and port of a first one
  // that is still open (the NAT-type test does this); failing to set it is harmless.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0) {
    return std::unexpected(io_error({errno, boost::system::system_category()}));
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(executor);
  socket.assign(local.protocol(), fd.get(), ec);
  if (ec) return std::unexpected(io_error(ec));
  (void)fd.release();  // the socket owns it now
  return socket;
}

struct TcpFrameStream::State {
  State(DuplexStreamPtr s, Endpoint l)
      : stream(std::move(s)), executor(stream->get_executor()), wake(executor), local(l) {}

  DuplexStreamPtr stream;
  asio::any_io_executor executor;
  bytes_codec::BytesCodec codec;
  ByteBuffer read_buf{kFrameBufferBytes};
  // Free room the next read asks for: 1 (whatever the buffer has) until a read fills
  // all the room it was given, then twice that room, up to kMaxReadRoomBytes, so a
  // busy connection is drained in few reads and an idle one stays small.
  std::size_t read_room = 1;
  ByteBuffer write_buf{kFrameBufferBytes};
  // The read flags.
  bool end_seen = false;
  bool readable = false;
  bool failed = false;
  // The background read and the timer its completion cancels to wake the receive.
  ReadState read_state = ReadState::Idle;
  IoResult read_result;
  asio::steady_timer wake;
  Endpoint local;
  std::optional<SealState> seal;
  std::uint64_t send_timeout_ms = 0;
  // The error of a failed write. Every later send fails with it at once: after a
  // failed send the reactor has already consumed the hang-up, so another write
  // that has to wait would wait for ever.
  std::optional<Error> send_error;
};

namespace {

// Runs one read into the free room of the read buffer; keeps the state alive until
// it ends, so a stream dropped meanwhile is freed only after the read has stopped.
awaitable<void> background_read(std::shared_ptr<TcpFrameStream::State> s);

}  // namespace

TcpFrameStream::TcpFrameStream(DuplexStreamPtr stream, Endpoint local)
    : state_(std::make_shared<State>(std::move(stream), local)) {}

TcpFrameStream::TcpFrameStream(TcpFrameStream&&) noexcept = default;
TcpFrameStream& TcpFrameStream::operator=(TcpFrameStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->stream->close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TcpFrameStream::~TcpFrameStream() {
  if (state_) {
    state_->stream->close();
    state_->seal.reset();
  }
}

namespace {

awaitable<void> background_read(std::shared_ptr<TcpFrameStream::State> s) {
  auto room = s->read_buf.spare();
  IoResult r = co_await s->stream->read_some(asio::buffer(room.data(), room.size()));
  if (r.bytes == room.size()) s->read_room = next_read_room(room.size());
  s->read_result = r;
  s->read_state = ReadState::Done;
  s->wake.cancel();
}

}  // namespace

awaitable<Result<std::optional<ByteBuffer>>> TcpFrameStream::next() {
  return receive(std::nullopt);
}

awaitable<Result<std::optional<ByteBuffer>>> TcpFrameStream::next_until(Clock::time_point deadline) {
  return receive(deadline);
}

namespace {

// Takes a finished read into the read buffer and the read flags. An error or a
// second end of the stream is the receive's outcome; nullopt means go on decoding.
std::optional<Result<std::optional<ByteBuffer>>> take_read(TcpFrameStream::State& s, const IoResult& io) {
  if (io.ec && io.ec != asio::error::eof) {
    s.failed = true;
    return Result<std::optional<ByteBuffer>>(std::unexpected(io_error(io.ec)));
  }
  if (io.bytes == 0) {
    if (s.end_seen) return Result<std::optional<ByteBuffer>>(std::optional<ByteBuffer>());
    s.end_seen = true;
  } else {
    s.read_buf.commit(io.bytes);
    s.end_seen = false;
  }
  s.readable = true;
  return std::nullopt;
}

}  // namespace

// Every outcome is taken from the stream only after a check that the caller still
// waits, with no suspension between that check and the return (receive_wait.hpp):
// a caller that has gone leaves the finished read, the decodable bytes and the
// read flags as they are, and the next receive takes them.
awaitable<Result<std::optional<ByteBuffer>>> TcpFrameStream::receive(
    std::optional<Clock::time_point> deadline) {
  using detail::caller_gone;
  auto keep = state_;  // the stream may be moved while this waits
  State& s = *keep;
  auto passed = [&] { return deadline && Clock::now() >= *deadline; };
  // A task that has suspended since it was spawned hands its result to its waiter
  // at once, so the window receive_wait.hpp describes opens only for a task that
  // has not: only that one needs the post below. The flag is the task's own,
  // however deep in its call chain this receive runs.
  bool suspended = co_await detail::TaskHasSuspended{};
  detail::CatchUp catch_up;
  while (true) {
    if (caller_gone(co_await asio::this_coro::cancellation_state)) co_return std::optional<ByteBuffer>();
    const bool outcome_ready = s.failed || s.read_state == ReadState::Done || (s.readable && s.read_state == ReadState::Idle);
    if (outcome_ready && !suspended) {
      co_await asio::post(s.executor, asio::use_awaitable);
      suspended = true;
      continue;
    }
    if (s.read_state == ReadState::Done) {
      s.read_state = ReadState::Idle;
      if (auto outcome = take_read(s, s.read_result)) co_return std::move(*outcome);
    }
    if (s.failed) {
      s.failed = false;
      s.readable = false;
      co_return std::optional<ByteBuffer>();
    }
    if (s.readable && s.read_state == ReadState::Idle) {
      auto decoded = s.codec.decode(s.read_buf);
      if (!decoded) {
        s.failed = true;
        co_return std::unexpected(decoded.error());
      }
      if (*decoded) {
        ByteBuffer frame = std::move(**decoded);
        if (s.seal) {
          auto opened = s.seal->open(frame);
          if (!opened) co_return std::unexpected(opened.error());
        }
        co_return std::optional<ByteBuffer>(std::move(frame));
      }
      if (s.end_seen) {
        if (s.read_buf.empty()) {
          s.readable = false;
          co_return std::optional<ByteBuffer>();
        }
        s.failed = true;
        co_return make_error(ErrorKind::Other, kBytesRemaining);
      }
      s.readable = false;
    }

    if (s.read_state == ReadState::Idle) {
      s.read_buf.reserve(s.read_room);
      auto room = s.read_buf.spare();
      // Bytes that have already arrived are taken at once, so a passed deadline does
      // not hide them. The result is kept as a finished read: the top of the loop
      // takes it once the caller is known to wait.
      IoResult io = s.stream->try_read_some(asio::buffer(room.data(), room.size()));
      if (io.ec != asio::error::would_block && io.ec != asio::error::operation_not_supported) {
        if (io.bytes == room.size()) s.read_room = next_read_room(room.size());
        s.read_result = io;
        s.read_state = ReadState::Done;
        continue;
      }
      // Nothing there, and this transport can tell: a passed deadline ends the wait.
      if (io.ec == asio::error::would_block && passed()) co_return std::optional<ByteBuffer>();
      s.read_state = ReadState::InFlight;
      asio::co_spawn(s.executor, background_read(keep), asio::detached);
    }

    // A read is in progress (its bytes, if any, go to the read buffer's free room).
    if (passed()) {
      // The read may already hold bytes that arrived in time: let it catch up
      // while input is waiting below it, then give up.
      if (!catch_up.another_round(s.stream->input_pending())) co_return std::optional<ByteBuffer>();
      co_await asio::post(s.executor, asio::use_awaitable);
      suspended = true;
      continue;
    }
    boost::system::error_code ec;
    s.wake.expires_at(deadline ? *deadline : Clock::time_point::max());
    co_await s.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    suspended = true;
  }
}

awaitable<Result<void>> TcpFrameStream::send(std::span<const std::uint8_t> payload) {
  return write_frame(payload, true);
}

awaitable<Result<void>> TcpFrameStream::send_raw(std::span<const std::uint8_t> bytes) {
  return write_frame(bytes, false);
}

namespace {

// Writes the whole write buffer and then `tail` (the caller's payload, gathered
// behind the header so it is never copied); with a deadline each write that has to
// wait races a timer, and bytes a write managed to send before the deadline still
// leave. On a time-out the unsent rest of `tail` joins the write buffer, where the
// next send goes on from, as it would had the frame been copied there whole.
awaitable<Result<void>> flush(TcpFrameStream::State& s, std::optional<Clock::time_point> deadline,
                              std::span<const std::uint8_t> tail = {}) {
  auto timed_out_error = [&]() -> Result<void> {
    s.write_buf.append(tail);
    return make_error(ErrorKind::TimedOut, kDeadlineElapsed);
  };
  // A send queue with room takes the bytes at once, without a trip through the
  // event loop; once it has taken less than offered it is full, and the rest waits.
  bool try_at_once = true;
  while (!s.write_buf.empty() || !tail.empty()) {
    const asio::const_buffer head(s.write_buf.data(), s.write_buf.size());
    const asio::const_buffer rest(tail.data(), tail.size());
    if (deadline && Clock::now() >= *deadline) co_return timed_out_error();
    IoResult r{asio::error::would_block, 0};
    if (try_at_once) r = s.stream->try_write_some(head, rest);
    try_at_once = false;
    bool timed_out = false;
    if (r.ec == asio::error::would_block || r.ec == asio::error::operation_not_supported) {
      if (!deadline) {
        r = co_await s.stream->write_some_gathered(head, rest);
      } else {
        asio::steady_timer timer(s.executor, *deadline);
        auto [order, ep, written, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(s.executor, s.stream->write_some_gathered(head, rest), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        if (ep) std::rethrow_exception(ep);
        r = written;
        timed_out = order[0] == 1;
      }
    }
    const std::size_t from_buffer = std::min(r.bytes, s.write_buf.size());
    s.write_buf.consume(from_buffer);
    tail = tail.subspan(r.bytes - from_buffer);
    if (timed_out && !r.bytes) co_return timed_out_error();
    if (r.ec) {
      s.send_error = io_error(r.ec);
      co_return std::unexpected(*s.send_error);
    }
    if (r.bytes == 0) {
      s.send_error = Error(ErrorKind::WriteZero, kWriteZero);
      co_return std::unexpected(*s.send_error);
    }
  }
  co_return Result<void>();
}

// Appends the header of an `n`-byte frame (n <= kMaxFrameLength), with `room`
// bytes of free capacity behind it.
void append_header(ByteBuffer& out, std::size_t n, std::size_t room) {
  const std::size_t head = bytes_codec::header_length(n);
  out.reserve(head + room);
  const std::uint32_t value = static_cast<std::uint32_t>(n << 2) | static_cast<std::uint32_t>(head - 1);
  for (std::size_t i = 0; i < head; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

awaitable<Result<void>> TcpFrameStream::write_frame(std::span<const std::uint8_t> payload, bool seal) {
  auto keep = state_;
  State& s = *keep;
  std::optional<Clock::time_point> deadline;
  if (s.send_timeout_ms > 0) deadline = deadline_after_ms(s.send_timeout_ms);
  if (s.send_error) co_return std::unexpected(*s.send_error);

  if (s.write_buf.size() >= kFrameBufferBytes) {
    auto flushed = co_await flush(s, deadline);
    if (!flushed) co_return flushed;
  }
  if (seal && s.seal) {
    const std::size_t n = payload.size() + kSealOverhead;
    if (n > bytes_codec::kMaxFrameLength) co_return make_error(ErrorKind::InvalidInput, bytes_codec::kOverflow);
    // Sealed straight into the write buffer behind the header: one pass over the bytes.
    append_header(s.write_buf, n, n);
    s.seal->seal_into(payload, s.write_buf.spare().data());
    s.write_buf.commit(n);
  } else if (!s.codec.raw()) {
    // The header goes into the write buffer and the payload leaves from the
    // caller's bytes, gathered behind it.
    if (payload.size() > bytes_codec::kMaxFrameLength) co_return make_error(ErrorKind::InvalidInput, bytes_codec::kOverflow);
    append_header(s.write_buf, payload.size(), 0);
    co_return co_await flush(s, deadline, payload);
  } else {
    auto encoded = s.codec.encode(payload, s.write_buf);
    if (!encoded) co_return encoded;
  }
  co_return co_await flush(s, deadline);
}

void TcpFrameStream::set_seal_state(std::optional<SealState> state) { state_->seal = std::move(state); }
const std::optional<SealState>& TcpFrameStream::seal_state() const { return state_->seal; }
void TcpFrameStream::set_send_timeout(std::uint64_t ms) { state_->send_timeout_ms = ms; }
std::uint64_t TcpFrameStream::send_timeout() const { return state_->send_timeout_ms; }
void TcpFrameStream::set_max_frame_length(std::size_t bytes) {
  state_->codec.set_max_packet_length(bytes);
}
const Endpoint& TcpFrameStream::local_addr() const { return state_->local; }
asio::any_io_executor TcpFrameStream::get_executor() const { return state_->executor; }

namespace {

Result<Endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error(ErrorKind::InvalidInput, "no port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = net::parse_port(port_text, false);
  if (!port) return make_error(ErrorKind::InvalidInput, "bad port");
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return make_error(ErrorKind::InvalidInput, ec.message());
  return Endpoint(addr, *port);
}

awaitable<Result<std::vector<Endpoint>>> resolve(const ConnectTarget& target) {
  if (const auto* ep = std::get_if<Endpoint>(&target)) co_return std::vector<Endpoint>{*ep};
  const std::string& text = std::get<std::string>(target);
  if (auto ep = parse_socket_address(text)) co_return std::vector<Endpoint>{*ep};
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return make_error(ErrorKind::InvalidInput, "invalid socket address");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // Asio runs the system resolver on its own thread, off the caller's runtime.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  std::vector<Endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

}  // namespace

awaitable<Result<TcpFrameStream>> TcpFrameStream::connect(ConnectTarget target, std::optional<Endpoint> local,
                                                          std::uint64_t ms_timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto candidates = co_await resolve(target);
  if (!candidates) co_return std::unexpected(candidates.error());
  for (const Endpoint& candidate : *candidates) {
    const Endpoint from = local ? *local
                                : Endpoint(candidate.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                                       : asio::ip::address(asio::ip::address_v4::any()),
                                           0);
    auto socket = new_socket(executor, from);
    if (!socket) {
      ZLOG_TRACE(kLogTarget, "socket for {} failed: {}", endpoint_text(candidate), socket.error().message);
      continue;
    }
    asio::steady_timer timer(executor, deadline_after_ms(ms_timeout));
    auto [order, connect_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket->async_connect(candidate, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] != 0 || connect_ec) {
      ZLOG_TRACE(kLogTarget, "connect to {} failed", endpoint_text(candidate));
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    boost::system::error_code ec;
    socket->set_option(asio::ip::tcp::no_delay(true), ec);  // small frames leave at once
    const Endpoint local_addr = socket->local_endpoint(ec);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return TcpFrameStream(make_tcp_duplex(std::move(*socket)), local_addr);
  }
  const std::string shown = std::holds_alternative<std::string>(target) ? std::get<std::string>(target)
                                                                        : endpoint_text(std::get<Endpoint>(target));
  co_return make_error(ErrorKind::Other, "Failed to connect to " + shown);
}

}  // namespace qem_common::tcp
