#pragma once

// Test helpers for coroutines on an io_context: run one to its end (the stream may
// keep a read pending, so the context is driven until the coroutine finishes, not
// until it runs out of work), and a loopback listener on an ephemeral port.

#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace frames_test {

namespace asio = boost::asio;

template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> coro) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  // The result is stored from inside, so T need not be default-constructible.
  auto wrapper = [](asio::awaitable<T> c, std::optional<T>& slot) -> asio::awaitable<void> {
    slot.emplace(co_await std::move(c));
  };
  asio::co_spawn(io, wrapper(std::move(coro), out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (io.stopped()) io.restart();
  while (!done) {
    if (io.run_one() == 0) {
      io.restart();
      if (!done && io.run_one() == 0) throw std::runtime_error("coroutine can never finish");
    }
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Drives the context until `pred` holds (for background work such as accepts).
template <class Pred>
void run_until(asio::io_context& io, Pred pred) {
  if (io.stopped()) io.restart();
  while (!pred()) io.run_one();
}

struct Listener {
  explicit Listener(asio::io_context& io, const char* address = "127.0.0.1")
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {}
  asio::ip::tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  asio::ip::tcp::socket accept() { return acceptor.accept(); }
  asio::ip::tcp::acceptor acceptor;
};

}  // namespace frames_test
