#pragma once

// A handler under test and its peer: two Connections over a socket pair on one
// runtime. `ask` hands one request to the handler and returns every reply the
// peer received for it: after the handler finishes, a marker message follows on
// the same stream, so "no reply" is known without waiting on a clock.

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>

#include "handler_fixture.hpp"
#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/server/handler.hpp"

namespace handler_test {

namespace asio = boost::asio;
using libzandorix::ipc::Connection;
using libzandorix::ipc::Data;

class HandlerPeerTest : public HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    io_ = std::make_unique<asio::io_context>(1);
    Connection::Socket a(*io_), b(*io_);
    asio::local::connect_pair(a, b);
    served_ = std::make_unique<Connection>(std::move(a));
    peer_ = std::make_unique<Connection>(std::move(b));
  }
  void TearDown() override {
    served_.reset();
    peer_.reset();
    io_.reset();
    HandlerFixture::TearDown();
  }

  // The replies to `request`, in order (the marker not included).
  std::vector<Data> ask(Data request) {
    auto done = asio::co_spawn(
        *io_,
        [this, request = std::move(request)]() mutable -> asio::awaitable<void> {
          co_await libzandorix::ipc::handle(std::move(request), *served_);
          // A named value, never a temporary, inside co_await: g++ 12 may destroy a
          // temporary of a co_await expression twice. Keep it even where it looks redundant.
          const Data marker = Data::Test{};
          auto sent = co_await served_->send(marker);
          EXPECT_TRUE(sent.has_value());
        },
        asio::use_future);
    auto replies = asio::co_spawn(
        *io_,
        [this]() -> asio::awaitable<std::vector<Data>> {
          std::vector<Data> got;
          for (;;) {
            auto next = co_await peer_->next();
            if (!next) {
              ADD_FAILURE() << "peer read failed: " << next.error().message;
              co_return got;
            }
            if (!*next) {
              ADD_FAILURE() << "undecodable reply";
              continue;
            }
            if ((*next)->is<Data::Test>()) co_return got;
            got.push_back(std::move(**next));
          }
        },
        asio::use_future);
    io_->restart();
    io_->run();
    done.get();
    return replies.get();
  }

  // Handles `request` with the peer's end already closed: every reply fails.
  void handle_with_peer_gone(Data request) {
    peer_.reset();
    auto done = asio::co_spawn(*io_, libzandorix::ipc::handle(std::move(request), *served_),
                               asio::use_future);
    io_->restart();
    io_->run();
    done.get();
  }

  // The one reply to `request`; a test failure when there is not exactly one.
  std::optional<Data> ask_one(Data request) {
    auto replies = ask(std::move(request));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return std::nullopt;
    return std::move(replies.front());
  }

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<Connection> served_;
  std::unique_ptr<Connection> peer_;
};

}  // namespace handler_test
