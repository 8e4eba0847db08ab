/*
 * Adapts an Asio TCP socket to the DuplexStream interface that the framed stream reads and writes
 * through. The factory at the end moves the socket into a TcpDuplex, which owns it from then on.
 * Errors come back as codes in IoResult beside the byte count. The coroutine reads and writes wait
 * for the socket, while the try_ methods return at once and report would_block when nothing can
 * move.
 */
#include "qem_common/tcp/duplex_stream.hpp"

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qem_common::tcp {

namespace {

namespace asio = boost::asio;

class TcpDuplex final : public DuplexStream {
 public:
  explicit TcpDuplex(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    IoResult r;
    // A failure lands in r.ec instead of being thrown; the peer's orderly close arrives as
    // asio::error::eof.
    r.bytes = co_await socket_.async_read_some(buffer,
                                               asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }

  IoResult try_read_some(asio::mutable_buffer buffer) override {
    IoResult r;
    // Non-blocking for synchronous calls only; asynchronous ones are unaffected.
    if (!socket_.non_blocking()) socket_.non_blocking(true, r.ec);
    if (r.ec) return r;
    r.bytes = socket_.read_some(buffer, r.ec);
    // The receive loop tests for would_block alone and would take try_again for a failed read.
    if (r.ec == asio::error::try_again) r.ec = asio::error::would_block;
    return r;
  }

  bool input_pending() override {
    boost::system::error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    IoResult r;
    r.bytes = co_await socket_.async_write_some(buffer,
                                                asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }

  asio::awaitable<IoResult> write_some_gathered(asio::const_buffer first,
                                                asio::const_buffer second) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    IoResult r;
    r.bytes = co_await socket_.async_write_some(buffers,
                                                asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }

  IoResult try_write_some(asio::const_buffer first, asio::const_buffer second) override {
    IoResult r;
    // Non-blocking for synchronous calls only; asynchronous ones are unaffected.
    if (!socket_.non_blocking()) socket_.non_blocking(true, r.ec);
    if (r.ec) return r;
    const std::array<asio::const_buffer, 2> buffers{first, second};
    // May stop partway: with 4 and 100 bytes offered, a result of 50 means all of first and 46
    // bytes of second.
    r.bytes = socket_.write_some(buffers, r.ec);
    if (r.ec == asio::error::try_again) r.ec = asio::error::would_block;
    return r;
  }

  asio::awaitable<boost::system::error_code> shutdown() override {
    boost::system::error_code ec;
    // Ends the sending half alone, so reads can go on until the peer closes too.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ec;
  }

  asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const override {
    return socket_.local_endpoint(ec);
  }

  void close() override {
    boost::system::error_code ignored;
    // Pending reads and writes complete with operation_aborted.
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

DuplexStreamPtr make_tcp_duplex(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpDuplex>(std::move(socket));
}

}  // namespace qem_common::tcp
