#include "libzandorix/ipc/connection.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <vector>

#include "macsys/closer.hpp"
#include "macsys/os_error.hpp"
#include "macsys/peer_credentials.hpp"
#include "qem_common/bytes_codec.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/secret.hpp"

namespace libzandorix::ipc {

namespace asio = boost::asio;
using qem_common::Error;
using qem_common::ErrorKind;
using qem_common::Result;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A time-out too long to add to the clock waits this long instead.
constexpr std::chrono::milliseconds kLongestWait =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 30));

Error socket_error(const boost::system::error_code& ec) {
  ErrorKind kind = ErrorKind::Other;
  if (ec == asio::error::connection_reset)
    kind = ErrorKind::ConnectionReset;
  else if (ec == asio::error::broken_pipe)
    kind = ErrorKind::BrokenPipe;
  else if (ec == asio::error::timed_out)
    kind = ErrorKind::TimedOut;
  else if (ec == asio::error::operation_aborted)
    kind = ErrorKind::Other;
  return Error(kind, macsys::os_error_text(ec.message(), ec.value()));
}


// Wipes every byte of the buffer's storage that is not one of its readable bytes
// (frames already taken out of it), keeping the readable ones.
void scrub(ByteBuffer& buffer) {
  std::vector<std::uint8_t> rest(buffer.span().begin(), buffer.span().end());
  buffer.clear();
  qem_common::wipe(buffer.spare());
  buffer.append(rest);
  qem_common::wipe(rest);
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

struct Connection::Impl {
  explicit Impl(Socket s)
      : socket(std::move(s)),
        read_buffer(kConnectionBufferBytes),
        write_buffer(kConnectionBufferBytes) {}
  // The last close of a socket can wait on what it holds in flight (descriptors a
  // peer passed and nobody read): never on the thread that serves the others.
  ~Impl() {
    if (!socket.is_open()) return;
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (!ec) macsys::close_in_background(fd);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Socket socket;
  BytesCodec codec;  // no packet-length limit unless one is set, framing on
  ByteBuffer read_buffer;
  ByteBuffer write_buffer;
  bool ended = false;
  bool broken = false;  // a send failed

  // Sender judging (guard_senders): the writers of the read buffer's bytes, in
  // order, and the writer of the frame being decoded.
  struct Segment {
    std::size_t bytes;
    macsys::SenderCredentials sender;
  };
  SenderCheck sender_check;
  std::deque<Segment> segments;
  std::optional<macsys::SenderCredentials> frame_sender;

  // Accounts for `n` bytes the codec took off the read buffer, all of them part of
  // the frame being decoded. The reason to end the connection when they were
  // written by more than one process or by nobody known; nullptr otherwise.
  const char* take_frame_bytes(std::size_t n) {
    while (n > 0) {
      // Bytes read before the guard was set have no writer on record.
      if (segments.empty()) return kSenderUnknown;
      Segment& front = segments.front();
      if (frame_sender && *frame_sender != front.sender) return kSenderMixed;
      frame_sender = front.sender;
      const std::size_t take = std::min(n, front.bytes);
      front.bytes -= take;
      n -= take;
      if (front.bytes == 0) segments.pop_front();
    }
    return nullptr;
  }

  void add_received(std::size_t n, const macsys::SenderCredentials& sender) {
    if (!segments.empty() && segments.back().sender == sender) {
      segments.back().bytes += n;
    } else {
      segments.push_back({n, sender});
    }
  }
  // The write buffer holds (or held) a frame with secrets: wipe it once empty.
  bool write_sensitive = false;
  // The JSON text of the message being sent; reused, wiped after a secret one.
  qem_common::json::Output text{128};

  // Decodes one frame's payload. The payload is wiped afterwards, and for a
  // configuration sync (or a frame that did not decode, which may have been one)
  // so is what the read buffer still holds of it.
  std::optional<Data> decode_frame(ByteBuffer payload) {
    std::optional<Data> message;
    std::string_view text = payload.view();
    if (qem_common::json::is_valid_utf8(text)) {
      auto decoded = decode_message(text);
      if (decoded) message.emplace(std::move(*decoded));
    }
    if (!message || message->is<Data::SyncConfig>()) scrub(read_buffer);
    qem_common::wipe(payload.span());
    return message;
  }
};

Connection::Connection(Socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

Connection::Socket& Connection::socket() { return impl_->socket; }

void Connection::set_max_frame_bytes(std::size_t bytes) { impl_->codec.set_max_packet_length(bytes); }

Result<void> Connection::guard_senders(SenderCheck check) {
  auto enabled =
      macsys::peer_credentials().enable_sender_credentials(impl_->socket.native_handle());
  if (!enabled) return std::unexpected(Error(ErrorKind::Other, enabled.error().message));
  impl_->sender_check = std::move(check);
  return {};
}

bool Connection::broken() const { return impl_->broken; }

asio::awaitable<Result<void>> Connection::send(const Data& message) {
  Impl& s = *impl_;
  if (s.broken) co_return std::unexpected(Error(ErrorKind::BrokenPipe, kConnectionBroken));
  const bool sensitive = message.is<Data::SyncConfig>();
  qem_common::json::Output& text = s.text;
  text.clear();
  text.set_sensitive(sensitive);
  encode_message(message, text);

  // A buffer left at the threshold or above (by abandoned sends) is written out
  // before this frame is appended; then everything goes out in order. One loop,
  // so a send costs one coroutine frame.
  bool appended = false;
  const bool drain_first = s.write_buffer.size() >= kConnectionBufferBytes;
  for (;;) {
    if (!appended && (!drain_first || s.write_buffer.empty())) {
      auto framed =
          s.codec.encode(std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         s.write_buffer);
      if (sensitive) text.wipe();
      if (!framed) co_return framed;
      appended = true;
      if (sensitive) s.write_sensitive = true;
    }
    if (s.write_buffer.empty()) break;
    auto [ec, n] = co_await s.socket.async_write_some(
        asio::buffer(s.write_buffer.data(), s.write_buffer.size()), use_tuple);
    s.write_buffer.consume(n);
    // An abandoned send keeps its bytes for the next one; a failed one breaks the
    // connection.
    if (ec && ec != asio::error::operation_aborted) s.broken = true;
    if (ec) co_return std::unexpected(socket_error(ec));
    if (n == 0) {
      s.broken = true;
      co_return std::unexpected(Error(ErrorKind::WriteZero, kFailedToWriteFrame));
    }
  }
  if (s.write_sensitive) {
    s.write_buffer.clear();
    qem_common::wipe(s.write_buffer.spare());
    s.write_sensitive = false;
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<Data>>> Connection::next() {
  Impl& s = *impl_;
  for (;;) {
    if (s.broken) {
      s.ended = true;
      co_return std::unexpected(Error(ErrorKind::BrokenPipe, kConnectionBroken));
    }
    if (s.ended) co_return std::unexpected(Error(ErrorKind::ConnectionReset, kResetByPeer));
    const std::size_t before = s.read_buffer.size();
    auto frame = s.codec.decode(s.read_buffer);
    if (!frame) {
      s.ended = true;
      co_return std::unexpected(frame.error());
    }
    if (s.sender_check) {
      if (const char* refused = s.take_frame_bytes(before - s.read_buffer.size())) {
        s.ended = true;
        co_return std::unexpected(Error(ErrorKind::PermissionDenied, refused));
      }
      if (*frame) s.frame_sender.reset();
    }
    if (*frame) co_return s.decode_frame(std::move(**frame));

    if (s.read_buffer.free_capacity() == 0) s.read_buffer.reserve(kConnectionBufferBytes);
    auto spare = s.read_buffer.spare();
    boost::system::error_code ec;
    std::optional<Error> receive_error;
    std::size_t n = 0;
    if (s.sender_check) {
      // Read first and wait only when nothing is waiting: the readiness a wait
      // would need may already have been reported.
      for (;;) {
        auto got = macsys::peer_credentials().receive_with_sender(s.socket.native_handle(), spare);
        if (!got) {
          receive_error = got.error();
          break;
        }
        if (auto& bytes = *got) {
          for (auto& fd : bytes->passed) macsys::close_in_background(std::move(fd));
          n = bytes->size;
          if (n > 0) {
            if (!bytes->sender) {
              s.ended = true;
              co_return std::unexpected(Error(ErrorKind::PermissionDenied, kSenderUnknown));
            }
            if (!s.sender_check(*bytes->sender)) {
              s.ended = true;
              co_return std::unexpected(Error(ErrorKind::PermissionDenied, kSenderRefused));
            }
            s.add_received(n, *bytes->sender);
          }
          break;
        }
        // Nothing waiting yet.
        auto [wait_ec] = co_await s.socket.async_wait(Socket::wait_read, use_tuple);
        if (wait_ec) {
          ec = wait_ec;
          break;
        }
      }
    } else {
      auto [read_ec, read_n] =
          co_await s.socket.async_read_some(asio::buffer(spare.data(), spare.size()), use_tuple);
      ec = read_ec;
      n = read_n;
    }
    s.read_buffer.commit(n);
    // Abandoned: whatever arrived stays buffered and no frame is taken out, so the
    // next call starts where this one stopped.
    auto state = co_await asio::this_coro::cancellation_state;
    if (ec == asio::error::operation_aborted || cancelled(state))
      co_return std::unexpected(socket_error(asio::error::operation_aborted));
    if (receive_error) {
      s.ended = true;
      co_return std::unexpected(*receive_error);
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      s.ended = true;
      if (s.read_buffer.empty() && s.codec.state().is_head())
        co_return std::unexpected(Error(ErrorKind::ConnectionReset, kResetByPeer));
      co_return std::unexpected(Error(ErrorKind::UnexpectedEof, kBytesRemainingOnStream));
    }
    if (ec) {
      s.ended = true;
      co_return std::unexpected(socket_error(ec));
    }
  }
}

asio::awaitable<Result<std::optional<Data>>> Connection::next_timeout(std::uint64_t ms) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto wait = ms > static_cast<std::uint64_t>(kLongestWait.count())
                  ? kLongestWait
                  : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  timer.expires_after(wait);
  auto outcome = co_await (next() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(Error(ErrorKind::TimedOut, qem_common::kDeadlineElapsed));
}

}  // namespace libzandorix::ipc
