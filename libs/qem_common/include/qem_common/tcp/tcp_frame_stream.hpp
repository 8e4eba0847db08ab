#pragma once

// Whole messages over one TCP connection or a proxy tunnel on one: each message is
// one frame of the frame codec, sealed once a session key is installed.
//
// Threading: one task uses a stream at a time (a send and a receive may overlap, two
// receives or two sends may not). The stream's executor must be single-threaded or a
// strand: the background read it keeps runs there too.
//
// A receive that is abandoned (its deadline passed, or its caller stopped waiting,
// as the loser of a `||` race or in a cancelled task) loses nothing: the read
// buffer, the decoder state and a read still in progress all belong to the stream,
// a frame leaves it only when handed to a caller still waiting, and the next
// receive goes on from there. A TLS read is never cancelled half-way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/error.hpp"
#include "qem_common/tcp/duplex_stream.hpp"
#include "qem_common/tcp/seal_state.hpp"

namespace qem_common::tcp {

using Endpoint = boost::asio::ip::tcp::endpoint;

// The error of a failed socket call, with its kind (reset, refused, broken pipe ...)
// and the system's text.
Error io_error(const boost::system::error_code& ec);

// Initial capacity of the read and write buffers, and the write buffer's level at
// which a send flushes before appending another frame.
inline constexpr std::size_t kFrameBufferBytes = 8192;

inline constexpr const char* kBytesRemaining = "bytes remaining on stream";
inline constexpr const char* kWriteZero = "failed to write frame to transport";

// now + ms on the monotonic clock; a sum that cannot be represented becomes 30
// years ahead, which is no limit in practice.
std::chrono::steady_clock::time_point deadline_after_ms(std::uint64_t ms);

// "host:port" text ("[v6]:port" for IPv6) of a socket address.
std::string endpoint_text(const Endpoint& endpoint);

// A non-blocking, close-on-exec TCP socket of the local address's family with port
// and address reuse (failures to set those are ignored), bound to `local`. The
// system error of creating or binding, after closing the socket.
Result<boost::asio::ip::tcp::socket> new_socket(const boost::asio::any_io_executor& executor,
                                                const Endpoint& local);

// The target of a connect: a socket address, or a "host:port" text (an IP address
// in it, IPv6 in brackets, is taken as it is; a host name goes to the resolver).
using ConnectTarget = std::variant<Endpoint, std::string>;

class TcpFrameStream {
 public:
  // Wraps an established byte stream (a connected socket or a proxy tunnel) with a
  // fresh codec, 8192-byte buffers, no seal state and no send time-out; `local` is
  // the local address of the TCP connection underneath.
  TcpFrameStream(DuplexStreamPtr stream, Endpoint local);
  static TcpFrameStream from_stream(DuplexStreamPtr stream, Endpoint local) {
    return TcpFrameStream(std::move(stream), local);
  }

  // Connects directly: resolves the target and tries its addresses in order, each
  // from a socket made by new_socket (bound to `local`, else to the unspecified
  // address of the candidate's family) and each connect within `ms_timeout`; the
  // first that connects gets TCP no-delay. Errors: the resolver's, that of reading
  // the local address, or "Failed to connect to " + the target when none connected.
  static boost::asio::awaitable<Result<TcpFrameStream>> connect(ConnectTarget target,
                                                                std::optional<Endpoint> local,
                                                                std::uint64_t ms_timeout);

  TcpFrameStream(TcpFrameStream&&) noexcept;
  TcpFrameStream& operator=(TcpFrameStream&&) noexcept;
  TcpFrameStream(const TcpFrameStream&) = delete;
  TcpFrameStream& operator=(const TcpFrameStream&) = delete;
  // Closes the connection; a read in progress ends with it. The keys wipe themselves.
  ~TcpFrameStream();

  // The next frame's payload (opened when a seal state is installed), nothing at a
  // clean end of the stream, or an error: the transport's, "Too big packet",
  // "bytes remaining on stream" when the peer closed inside a frame (the receive
  // after that gives nothing), or "decryption error" (the stream goes on).
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next();

  // The same, giving nothing once `deadline` has passed and no frame is ready. Bytes
  // that have arrived when the deadline passes are still taken (through a TLS
  // session too) and a frame they complete is returned.
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> next_until(
      std::chrono::steady_clock::time_point deadline);

  // Seals (when a key is installed; the send counter advances even if the write then
  // fails) and writes one frame, flushed. Errors: "Overflow", the transport's,
  // "failed to write frame to transport" (write zero), or "deadline has elapsed"
  // when a send time-out is set and passes. After a write error every later send
  // fails at once with the same error.
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> payload);

  // Writes `bytes` as one frame as they are (already sealed when a key is installed).
  boost::asio::awaitable<Result<void>> send_raw(std::span<const std::uint8_t> bytes);

  // Installs or removes the seal state; the keys of the one replaced are wiped.
  void set_seal_state(std::optional<SealState> state);
  const std::optional<SealState>& seal_state() const;

  // Milliseconds a send may take; 0 (the default) means no limit.
  void set_send_timeout(std::uint64_t ms);
  std::uint64_t send_timeout() const;

  // Largest frame payload a receive accepts, in bytes (by default whatever a
  // header can announce). A header announcing more fails the receive with "Too big
  // packet" before any of the payload is buffered.
  void set_max_frame_length(std::size_t bytes);

  const Endpoint& local_addr() const;
  boost::asio::any_io_executor get_executor() const;

  // The connection, buffers, codec, read flags and keys; shared with the stream's
  // background read so that moving or dropping the stream during a read is safe.
  struct State;

 private:
  boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  boost::asio::awaitable<Result<void>> write_frame(std::span<const std::uint8_t> payload,
                                                   bool seal);

  std::shared_ptr<State> state_;
};

}  // namespace qem_common::tcp
