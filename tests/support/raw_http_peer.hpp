#pragma once

// A loopback HTTP/1 peer that never answers: it reads what the client sends and
// then closes, resets or keeps silent, counting the request heads it saw and the
// requests it read whole (head and Content-Length body). Runs on its own thread.

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

class RawHttpPeer {
 public:
  enum class After {
    CloseAfterRequest,  // reads the whole request, then an orderly close
    ResetAfterRequest,  // reads the whole request, then a reset
    SilentAfterRequest, // reads the whole request, then keeps the connection open
    CloseAfterHead,     // reads the head only and closes (the unread body makes it a reset)
  };

  explicit RawHttpPeer(After after)
      : after_(after), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawHttpPeer() {
    io_.stop();
    thread_.join();
  }
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int heads() const { return heads_.load(); }
  int whole_requests() const { return whole_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) {
    namespace asio = boost::asio;
    std::string buf;
    const std::size_t head_len =
        co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                        asio::use_awaitable);
    ++heads_;
    if (after_ == After::CloseAfterHead) co_return;
    const std::size_t body = content_length(buf.substr(0, head_len));
    if (buf.size() < head_len + body)
      co_await asio::async_read(sock, asio::dynamic_buffer(buf),
                                asio::transfer_exactly(head_len + body - buf.size()),
                                asio::use_awaitable);
    ++whole_;
    if (after_ == After::ResetAfterRequest) {
      sock.set_option(asio::socket_base::linger(true, 0));
      co_return;
    }
    if (after_ == After::SilentAfterRequest) {
      held_.push_back(std::move(sock));
      co_return;
    }
    sock.shutdown(asio::ip::tcp::socket::shutdown_send);
    // Reads on until the client closes, so that the close is an orderly one.
    char scratch[256];
    boost::system::error_code ec;
    for (;;) {
      co_await sock.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  After after_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::atomic<int> heads_{0};
  std::atomic<int> whole_{0};
  std::thread thread_;
};

}  // namespace http_test
