// Sending: one message at a time through the send gate, cut into fragments the
// data channel carries whole.

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qem_common/log.hpp"
#include "qem_common/webrtc/io_runtime.hpp"
#include "webrtc/stream_internal.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using detail::kLogTarget;
using detail::SendGate;
using detail::WaitResult;

namespace detail {

awaitable<WaitResult> SendGate::acquire(Clock::time_point deadline) {
  for (;;) {
    // The version is read before the permit check. A release that lands between the check and the
    // wait has then already moved the version past `seen`, so the wait returns at once and the
    // wakeup is not lost.
    const auto seen = released.version();
    {
      std::lock_guard lock(mutex);
      if (permits > 0) {
        --permits;
        co_return WaitResult::Changed;
      }
    }
    // The mutex is released before this suspension. A Changed result only means it is worth
    // looking again, since another waiter may have taken the permit first; with any other result
    // the caller holds no permit and must not release one.
    const auto r = co_await released.wait(seen, deadline);
    if (r != WaitResult::Changed) co_return r;
  }
}

void SendGate::release(std::uint32_t n) {
  {
    std::lock_guard lock(mutex);
    permits += n;
  }
  released.notify();
}

}  // namespace detail

namespace {

// Takes over the caller's permits: they go back only after close() has finished, whether it
// succeeded or not, so no other sender gets through the gate in between. With no runtime to close
// on, they go back at once.
void spawn_close_release_gate(std::shared_ptr<PeerConnection> pc, std::shared_ptr<SendGate> gate,
                              std::uint32_t permits) {
  IoRuntime* rt = io_runtime();
  if (!rt) {
    if (permits != 0) gate->release(permits);
    return;
  }
  asio::co_spawn(
      rt->executor(),
      [pc = std::move(pc), gate = std::move(gate), permits]() -> awaitable<void> {
        auto r = co_await pc->close();
        if (!r) ZLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", r.error().message);
        if (permits != 0) gate->release(permits);
      },
      asio::detached);
}

// Writes the fragments of one message; `close_needed` is set when a write fails
// after part of the message went out. Nothing (false) when `deadline` passed.
awaitable<Result<bool>> send_fragments(WebRTCStream& stream, const std::vector<std::uint8_t>& message,
                                       bool& close_needed, Clock::time_point deadline) {
  if (message.size() > kMaxMessage) co_return make_error(ErrorKind::InvalidInput, "Overflow");
  auto& sh = SetupAccess::shared(stream);
  auto up = co_await detail::wait_state(*sh.state, deadline);
  if (!up) co_return std::unexpected(up.error());
  if (!*up) co_return false;
  auto channel = co_await stream.data_channel();
  if (!channel) co_return std::unexpected(channel.error());
  std::size_t offset = 0;
  bool written = false;
  // The body runs at least once, so an empty message still goes out as a single kFragEnd byte. A
  // message of 2 * kFragmentPayload + 1 bytes goes out as three fragments, marked more, more, end;
  // one of exactly kFragmentPayload bytes is a single end fragment with no empty one after it.
  do {
    const std::size_t n = std::min(kFragmentPayload, message.size() - offset);
    const bool last = offset + n == message.size();
    std::vector<std::uint8_t> fragment;
    fragment.reserve(n + 1);
    fragment.push_back(last ? kFragEnd : kFragMore);
    fragment.insert(fragment.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                    message.begin() + static_cast<std::ptrdiff_t>(offset + n));
    auto r = co_await channel->write(fragment, deadline);
    if (!r) {
      // A failure on the first fragment leaves the flag false and the connection usable. After
      // that the peer holds the start of a message, and the next message would be joined to it.
      close_needed = written;
      co_return std::unexpected(r.error());
    }
    if (!*r) co_return false;
    written = true;
    offset += n;
  } while (offset < message.size());
  co_return true;
}

}  // namespace

awaitable<Result<void>> WebRTCStream::send(SharedBytes message) {
  if (!shared_) co_return make_error(kNotConnected);
  // This copy keeps the gate and the connection alive across the suspensions below.
  auto sh = shared_;
  static const std::vector<std::uint8_t> kEmpty;
  const auto& bytes = message ? *message : kEmpty;
  const std::uint64_t t = timeout_ms_;
  // Each phase gets a fresh deadline: with a timeout of 5000 ms, connecting, the gate and the
  // writing may each take 5 seconds. A timeout of 0 means no limit.
  auto phase_deadline = [t] { return t == 0 ? detail::no_deadline() : Clock::now() + std::chrono::milliseconds(t); };

  if (t > 0) {
    auto up = co_await detail::wait_state(*sh->state, phase_deadline());
    if (!up) co_return std::unexpected(up.error());
    if (!*up) co_return make_error(ErrorKind::TimedOut, "WebRTC connect timeout");
  }
  const auto gate = co_await sh->send_gate->acquire(phase_deadline());
  if (gate == WaitResult::TimedOut) co_return make_error(ErrorKind::TimedOut, "WebRTC send gate timeout");
  if (gate == WaitResult::Cancelled)
    co_return make_error(ErrorKind::BrokenPipe, "WebRTC send gate closed: wait cancelled");

  bool close_needed = false;
  auto r = co_await send_fragments(*this, bytes, close_needed, phase_deadline());
  if (r && !*r) {
    // Part of the message may be on the wire: the channel is unusable now, and
    // the gate stays held until the connection is closed.
    spawn_close_release_gate(sh->peer_connection, sh->send_gate, 1);
    co_return make_error(ErrorKind::TimedOut, "WebRTC send timeout");
  }
  // From here the permit is handed back exactly once, either by the closing coroutine or directly.
  if (close_needed) spawn_close_release_gate(sh->peer_connection, sh->send_gate, 1);
  else sh->send_gate->release(1);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace qem_common::webrtc
