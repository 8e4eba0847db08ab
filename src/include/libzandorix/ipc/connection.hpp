#pragma once

// One IPC connection: a connected Unix-domain stream socket carrying one Data
// message per frame, with a read buffer and a write buffer of 8192 bytes each at
// the start (the read buffer grows as frames need; the write buffer is written out
// before another frame is appended once it holds 8192 bytes or more).
//
// Threading: a Connection is used by one task at a time on the socket's executor;
// send and next each need it exclusively, and nothing inside locks. An abandoned
// (cancelled) next loses no bytes: a partial frame stays buffered for the next call.
// An abandoned send that had appended its frame leaves it buffered, and it goes out
// whole, in order, ahead of the next frame.
//
// Nothing here logs: neither messages nor frame text ever reach a log.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "libzandorix/ipc/data.hpp"
#include "qem_common/error.hpp"

namespace macsys {
struct SenderCredentials;
}  // namespace macsys

namespace libzandorix::ipc {

inline constexpr std::size_t kConnectionBufferBytes = 8192;
inline constexpr const char* kResetByPeer = "reset by the peer";
inline constexpr const char* kBytesRemainingOnStream = "bytes remaining on stream";
inline constexpr const char* kFailedToWriteFrame = "failed to write frame to transport";
// Ends of a connection whose senders are judged (guard_senders).
inline constexpr const char* kSenderUnknown = "bytes without sender credentials";
inline constexpr const char* kSenderMixed = "frame written by more than one process";
inline constexpr const char* kSenderRefused = "sender not authorised";
// A send after an earlier send failed: the connection is broken for good.
inline constexpr const char* kConnectionBroken = "connection broken by an earlier failed send";

// Judges the process that wrote a run of received bytes: true lets them in.
using SenderCheck = std::function<bool(const macsys::SenderCredentials& sender)>;

class Connection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  explicit Connection(Socket socket);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the message as one frame and completes once the whole write buffer has
  // been handed to the socket. Errors: the codec's "Overflow" for a message over
  // 0x3FFFFFFF bytes (nothing appended), a socket error, or the write-zero error
  // "failed to write frame to transport"; unwritten bytes stay buffered.
  boost::asio::awaitable<qem_common::Result<void>> send(const Data& message);

  // The next message. The empty result means a frame arrived that is not a
  // message (not UTF-8, not JSON, not a valid envelope): it is consumed and the
  // connection stays usable. Errors: "reset by the peer" at the end of the stream,
  // "bytes remaining on stream" when the peer closed inside a frame, or the socket's
  // error; after any of them, or once the connection is broken, every later call
  // gives "reset by the peer".
  boost::asio::awaitable<qem_common::Result<std::optional<Data>>> next();

  // next() bounded by `ms` milliseconds: its result unchanged, or the time-out error
  // "deadline has elapsed", after which a partly read frame stays buffered.
  boost::asio::awaitable<qem_common::Result<std::optional<Data>>> next_timeout(std::uint64_t ms);

  Socket& socket();

  // Frames whose header announces more than `bytes` end the connection with "Too
  // big packet" before any of their payload is buffered.
  void set_max_frame_bytes(std::size_t bytes);

  // From now on every read carries its writer's credentials, and `check` judges the
  // writer of every read before its bytes count. Bytes without credentials, a
  // refused writer, or a frame whose bytes come from more than one process end the
  // connection (kSenderUnknown, kSenderRefused, kSenderMixed). Credentials travel
  // only with bytes written after they were asked for: on an accepted socket ask
  // on the listener (macsys::PeerCredentials::enable_sender_credentials), before
  // anyone connects.
  qem_common::Result<void> guard_senders(SenderCheck check);

  // True once a send has failed: every later send fails at once with
  // kConnectionBroken and the next receive ends the connection. (A write that
  // failed leaves the socket unable to report its hang-up again, so a later send
  // could wait for ever.)
  bool broken() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace libzandorix::ipc
