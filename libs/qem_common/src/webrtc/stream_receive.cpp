// Receiving: one receive at a time, putting a message together from its
// fragments; what an abandoned receive gathered stays for the next one.

#include <string>

#include "qem_common/log.hpp"
#include "webrtc/stream_internal.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using bytes_codec::ByteBuffer;
using Clock = std::chrono::steady_clock;
using detail::kLogTarget;
using detail::WaitResult;

awaitable<Result<std::optional<ByteBuffer>>> WebRTCStream::next() { co_return co_await next_until(detail::no_deadline()); }

// The wait for the connection, the wait for the lock and each read share one absolute deadline. An
// empty optional means that it passed or that the channel ended.
awaitable<Result<std::optional<ByteBuffer>>> WebRTCStream::next_until(Clock::time_point deadline) {
  if (!shared_) co_return make_error(kNotConnected);
  // This reference keeps the record alive across the waits. The raw pointer in Unlock relies on
  // it, since locals are destroyed in reverse order.
  auto sh = shared_;
  auto up = co_await detail::wait_state(*sh->state, deadline);
  if (!up) {
    spawn_close(sh->peer_connection);
    co_return make_error(ErrorKind::Other, up.error().message);
  }
  if (!*up) co_return std::nullopt;
  auto channel = co_await data_channel();
  if (!channel) {
    spawn_close(sh->peer_connection);
    co_return make_error(ErrorKind::Other, channel.error().message);
  }
  // One receive at a time; the lock may be held across waits.
  for (;;) {
    // Read before the flag is tested: a release between the test and the wait then changes the
    // version, and the wait returns at once instead of missing it.
    const auto seen = sh->rx_released.version();
    {
      std::lock_guard lock(sh->rx_mutex);
      if (!sh->rx_locked) {
        sh->rx_locked = true;
        break;
      }
    }
    const auto r = co_await sh->rx_released.wait(seen, deadline);
    if (r == WaitResult::TimedOut) co_return std::nullopt;
    if (r == WaitResult::Cancelled) co_return make_error("WebRTC receive cancelled");
  }
  // Also runs when the frame is destroyed while suspended. The flag is cleared before the notify,
  // so woken waiters find it free; one takes it and the others wait again.
  struct Unlock {
    Shared* sh;
    ~Unlock() {
      {
        std::lock_guard lock(sh->rx_mutex);
        sh->rx_locked = false;
      }
      sh->rx_released.notify();
    }
  } unlock{sh.get()};

  auto fail = [&](ErrorKind kind, std::string text) -> Result<std::optional<ByteBuffer>> {
    // Cleared so that the next receive does not continue a broken message.
    sh->reassembly.clear();
    spawn_close(sh->peer_connection);
    return make_error(kind, std::move(text));
  };
  for (;;) {
    auto read = co_await channel->read(deadline);
    if (!read) co_return fail(ErrorKind::Other, "data channel read error: " + read.error().message);
    if (!*read) co_return std::nullopt;  // deadline: the fragments so far stay
    const auto& fragment = **read;
    const std::size_t n = fragment.size();
    sh->received_bytes.fetch_add(n);
    if (n == 0) {
      ZLOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
      sh->reassembly.clear();
      spawn_close(sh->peer_connection);
      co_return std::nullopt;
    }
    if (n > kReadWindow) co_return fail(ErrorKind::Other, "data channel read error: message larger than the read window");
    const std::uint8_t header = fragment[0];
    if (header != kFragEnd && header != kFragMore)
      co_return fail(ErrorKind::InvalidData,
                     "WebRTC fragment header " + std::to_string(header) + " is neither FRAG_END nor FRAG_MORE");
    // Such a fragment would add nothing, so a run of them could keep the loop going without
    // reaching the size limit.
    if (header == kFragMore && n == 1)
      co_return fail(ErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload");
    // The header byte is not counted: with a limit of 100 and 90 bytes gathered, n = 11 is
    // accepted and n = 12 is refused before anything is stored.
    if (sh->reassembly.size() + (n - 1) > sh->max_frame_size.load())
      co_return fail(ErrorKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size");
    const std::span<const std::uint8_t> payload(fragment.data() + 1, n - 1);
    if (header == kFragMore) {
      sh->reassembly.append(payload);
      continue;
    }
    // A message in a single fragment skips the blocks. An end fragment without payload is valid
    // and gives an empty message here.
    if (sh->reassembly.empty()) co_return std::optional(ByteBuffer(payload));
    sh->reassembly.append(payload);
    ByteBuffer message = sh->reassembly.take();
    co_return std::optional(std::move(message));
  }
}

}  // namespace qem_common::webrtc
