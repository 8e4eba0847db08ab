#pragma once

// A boxed duplex byte stream on an Asio executor: a plain TCP connection, a proxy
// tunnel (with bytes the proxy exchange read ahead), or TLS over either. The framed
// TCP stream and the WebSocket client sit on top of it, so they never need to know
// how the connection was made.
//
// Threading: every call runs on the stream's executor; one reader and one writer
// may be active at a time.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qem_common::tcp {

struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

class DuplexStream {
 public:
  virtual ~DuplexStream() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // Reads at least one byte. A clean end of the stream gives bytes == 0 with
  // ec == boost::asio::error::eof. Never throws.
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer) = 0;

  // Reads what is already available without waiting: bytes > 0, a clean end (bytes
  // == 0, ec == eof), an error, ec == would_block when nothing is there yet, or ec ==
  // operation_not_supported when the stream cannot tell without waiting (the
  // default; a TLS session cannot be read half-way). Lets a receive whose deadline
  // has passed still take bytes that already arrived. Only called while no read is
  // in progress. Never throws.
  virtual IoResult try_read_some(boost::asio::mutable_buffer buffer) {
    (void)buffer;
    return IoResult{boost::asio::error::operation_not_supported, 0};
  }

  // True when bytes have reached the connection that no read has taken yet (in the
  // socket's receive queue, or decrypted and waiting in a TLS session): a read in
  // progress will complete without waiting for the peer. Never throws.
  virtual bool input_pending() { return false; }

  // Writes at least one byte, or reports why not. Never throws.
  virtual boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buffer) = 0;

  // The same for `first` followed by `second` (either may be empty), so a header and
  // a payload that lie apart leave in one write without being copied together. The
  // default writes from the first non-empty one only. Never throws.
  virtual boost::asio::awaitable<IoResult> write_some_gathered(boost::asio::const_buffer first,
                                                               boost::asio::const_buffer second) {
    co_return co_await write_some(first.size() > 0 ? first : second);
  }

  // Writes what the connection takes at once of `first` then `second`, without
  // waiting: bytes > 0, an error, ec == would_block when it takes nothing now, or ec
  // == operation_not_supported when the stream cannot write without waiting (the
  // default; a TLS session seals records asynchronously). Saves a trip through the
  // event loop when the send queue has room. Only called while no write is in
  // progress. Never throws.
  virtual IoResult try_write_some(boost::asio::const_buffer first, boost::asio::const_buffer second) {
    (void)first;
    (void)second;
    return IoResult{boost::asio::error::operation_not_supported, 0};
  }

  // Ends the sending direction (TLS close-notify, then TCP shutdown). Never throws.
  virtual boost::asio::awaitable<boost::system::error_code> shutdown() = 0;

  // Local address of the TCP connection underneath.
  virtual boost::asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const = 0;

  // Closes at once; pending operations complete with operation_aborted.
  virtual void close() = 0;
};

using DuplexStreamPtr = std::unique_ptr<DuplexStream>;

// Boxes a connected TCP socket.
DuplexStreamPtr make_tcp_duplex(boost::asio::ip::tcp::socket socket);

}  // namespace qem_common::tcp
