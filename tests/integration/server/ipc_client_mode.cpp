// When this test program runs with ZANDORIX_TEST_IPC_CLIENT set to a socket path,
// it is not a test: it is an IPC peer built from the product's own code, which
// the end-to-end tests copy beside the service under the product's names.
//
//   ZANDORIX_TEST_IPC_CLIENT=<socket> <program> FRAME...
//
// Each FRAME is a JSON text sent as one frame; after each one the client waits up
// to 2 s for one reply frame and prints it on its own line, or "<eof>" when the
// server ended the connection, or "<timeout>". A FRAME that begins with "!" is sent
// without waiting. Exit status 0 once connected, 3 when the connect fails.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libzandorix/ipc/client.hpp"
#include "qem_common/bytes_codec.hpp"

namespace {

namespace asio = boost::asio;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;

constexpr auto kReplyWait = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 8192;

asio::awaitable<int> client(std::string path, std::vector<std::string> frames) {
  using namespace asio::experimental::awaitable_operators;
  auto socket = co_await libzandorix::ipc::connect_socket(path, 1000);
  if (!socket) {
    std::printf("<connect failed: %s>\n", socket.error().message.c_str());
    co_return 3;
  }
  BytesCodec codec;
  ByteBuffer in(kReadChunk);
  for (const std::string& frame : frames) {
    const bool wait = !frame.starts_with('!');
    const std::string body = wait ? frame : frame.substr(1);
    ByteBuffer out;
    if (!codec.encode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, out)) {
      co_return 4;
    }
    auto [write_ec, written] = co_await asio::async_write(
        *socket, asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
    if (write_ec) {
      std::printf("<eof>\n");
      continue;
    }
    if (!wait) continue;

    asio::steady_timer timer(co_await asio::this_coro::executor, kReplyWait);
    bool done = false;
    while (!done) {
      auto decoded = codec.decode(in);
      if (decoded && *decoded) {
        std::printf("%.*s\n", static_cast<int>((*decoded)->size()),
                    reinterpret_cast<const char*>((*decoded)->data()));
        break;
      }
      in.reserve(kReadChunk);
      auto spare = in.spare();
      auto outcome = co_await (
          socket->async_read_some(asio::buffer(spare.data(), spare.size()),
                                  asio::as_tuple(asio::use_awaitable)) ||
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1) {
        std::printf("<timeout>\n");
        done = true;
        continue;
      }
      auto [ec, n] = std::get<0>(outcome);
      if (ec) {
        std::printf("<eof>\n");
        done = true;
        continue;
      }
      in.commit(n);
    }
  }
  std::fflush(stdout);
  co_return 0;
}

int run_client_mode(int argc, char** argv) {
  const char* path = std::getenv("ZANDORIX_TEST_IPC_CLIENT");
  std::vector<std::string> frames(argv + 1, argv + argc);
  asio::io_context io(1);
  int status = 5;
  asio::co_spawn(io, client(path, frames), [&](std::exception_ptr e, int s) {
    status = e ? 6 : s;
  });
  io.run();
  std::fflush(stdout);
  return status;
}

// Runs before the test framework's main.
struct ClientMode {
  ClientMode() {
    if (std::getenv("ZANDORIX_TEST_IPC_CLIENT") == nullptr) return;
    std::vector<std::string> args;
    FILE* cmdline = std::fopen("/proc/self/cmdline", "rb");
    std::string current;
    for (int c; cmdline && (c = std::fgetc(cmdline)) != EOF;) {
      if (c == '\0') {
        args.push_back(current);
        current.clear();
      } else {
        current += static_cast<char>(c);
      }
    }
    if (cmdline) std::fclose(cmdline);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::_Exit(run_client_mode(static_cast<int>(argv.size()), argv.data()));
  }
};

const ClientMode client_mode;

}  // namespace
