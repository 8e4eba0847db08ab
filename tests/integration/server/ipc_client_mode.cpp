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
//
// With ZANDORIX_TEST_IPC_REPLACE_SELF=<file> the client first removes the program
// file it runs from and puts a symbolic link to <file> under its name, as a local
// user could do with a copy in their home, then works as above (exit 7 when the
// swap fails).
//
// With ZANDORIX_TEST_IPC_SLEEP=<seconds> the program only sleeps (a genuine image
// for a foreign program to exec into). With ZANDORIX_TEST_IPC_HANDOFF=<socket> the
// client connects to ZANDORIX_TEST_IPC_CLIENT, hands the connected socket over
// <socket> with SCM_RIGHTS, and then waits until its standard input closes.
// With ZANDORIX_TEST_IPC_HOLD=N it opens N connections with one configuration read
// written on each, prints how many it opened, and holds them until its standard
// input closes. With ZANDORIX_TEST_IPC_LEAVE=C:R it makes C connections that each
// write R configuration reads and leave without reading a reply.
//
// For the benchmarks: with ZANDORIX_TEST_IPC_REPEAT=N the client sends the first
// FRAME N times, each awaiting its reply, and prints the first reply and then
// the median and 99th percentile of the round trips. With ZANDORIX_TEST_IPC_ECHO
// set to a socket path instead, it is a raw server that answers every frame with
// the text of ZANDORIX_TEST_IPC_REPLY.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libzandorix/ipc/client.hpp"
#include "qem_common/bytes_codec.hpp"

namespace {

namespace asio = boost::asio;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;

constexpr auto kReplyWait = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 8192;

// Reads one frame, or nothing at end of stream or after `wait`.
asio::awaitable<std::optional<std::string>> read_frame(asio::local::stream_protocol::socket& socket,
                                                       BytesCodec& codec, ByteBuffer& in,
                                                       std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  for (;;) {
    auto decoded = codec.decode(in);
    if (!decoded) co_return std::nullopt;
    if (*decoded) co_return std::string((*decoded)->view());
    in.reserve(kReadChunk);
    auto spare = in.spare();
    auto outcome = co_await (socket.async_read_some(asio::buffer(spare.data(), spare.size()),
                                                    asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(outcome);
    if (ec) co_return std::nullopt;
    in.commit(n);
  }
}

asio::awaitable<bool> write_frame(asio::local::stream_protocol::socket& socket, BytesCodec& codec,
                                  std::string_view body) {
  ByteBuffer out;
  if (!codec.encode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, out)) {
    co_return false;
  }
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out.data(), out.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<int> repeat(std::string path, std::string frame, int count) {
  auto socket = co_await libzandorix::ipc::connect_socket(path, 1000);
  if (!socket) co_return 3;
  BytesCodec codec;
  ByteBuffer in(kReadChunk);
  std::vector<double> micros;
  std::string first;
  for (int i = 0; i < count; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    if (!co_await write_frame(*socket, codec, frame)) co_return 4;
    auto reply = co_await read_frame(*socket, codec, in, kReplyWait);
    if (!reply) co_return 5;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (i == 0) first = *reply;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%s\n", first.c_str());
  std::printf("round trip: median %.1f us, p99 %.1f us (%d round trips, %zu reply bytes)\n",
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], count, first.size());
  co_return 0;
}

asio::awaitable<int> echo(std::string path, std::string reply) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor,
                                                  asio::local::stream_protocol::endpoint(path));
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    BytesCodec codec;
    ByteBuffer in(kReadChunk);
    while (co_await read_frame(socket, codec, in, std::chrono::hours(1))) {
      if (!co_await write_frame(socket, codec, reply)) break;
    }
  }
}

asio::awaitable<int> client(std::string path, std::vector<std::string> frames) {
  auto socket = co_await libzandorix::ipc::connect_socket(path, 1000);
  if (!socket) {
    std::printf("<connect failed: %s>\n", socket.error().message.c_str());
    co_return 3;
  }
  BytesCodec codec;
  ByteBuffer in(kReadChunk);
  for (const std::string& frame : frames) {
    const bool wait = !frame.starts_with('!');
    // A named body: g++ 12 may destroy a temporary of a co_await expression twice.
    const std::string body = wait ? frame : frame.substr(1);
    if (!co_await write_frame(*socket, codec, body)) {
      std::printf("<eof>\n");
      continue;
    }
    if (!wait) continue;
    // Tell end of stream from silence: a closed peer makes the read fail at once.
    const auto begin = std::chrono::steady_clock::now();
    auto reply = co_await read_frame(*socket, codec, in, kReplyWait);
    if (reply) {
      std::printf("%s\n", reply->c_str());
    } else {
      std::printf(std::chrono::steady_clock::now() - begin >= kReplyWait ? "<timeout>\n"
                                                                         : "<eof>\n");
    }
  }
  std::fflush(stdout);
  co_return 0;
}

// `connections` times: connect, write `requests` configuration reads, wait until
// the replies have filled the socket, and leave without reading one.
asio::awaitable<int> leave_early(std::string path, int connections, int requests) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < connections; ++i) {
    auto socket = co_await libzandorix::ipc::connect_socket(path, 1000);
    if (!socket) co_return 3;
    BytesCodec codec;
    ByteBuffer out;
    const std::string request = R"({"t":"SyncConfig"})";
    for (int k = 0; k < requests; ++k) {
      (void)codec.encode({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                         out);
    }
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(out.data(), out.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return 4;
    if (requests > 1) {
      asio::steady_timer settle(executor, std::chrono::milliseconds(15));
      co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return 0;
}

// Hands the connected socket to whoever listens at `handoff`, then waits for the
// end of standard input with the socket still open.
asio::awaitable<int> hand_off(std::string path, std::string handoff) {
  auto socket = co_await libzandorix::ipc::connect_socket(path, 1000);
  if (!socket) co_return 3;
  const int courier = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (handoff.size() >= sizeof address.sun_path) co_return 4;
  std::memcpy(address.sun_path, handoff.c_str(), handoff.size() + 1);
  if (::connect(courier, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) co_return 4;
  const int fd = socket->native_handle();
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (::sendmsg(courier, &msg, MSG_NOSIGNAL) != 1) co_return 4;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  ::close(courier);
  co_return 0;
}

// Opens `count` connections, each with one request written, and keeps them until
// standard input closes.
asio::awaitable<int> hold(std::string path, int count) {
  std::vector<asio::local::stream_protocol::socket> held;
  for (int i = 0; i < count; ++i) {
    auto socket = co_await libzandorix::ipc::connect_socket(path, 1000);
    if (!socket) break;
    BytesCodec codec;
    const std::string request = R"({"t":"SyncConfig"})";
    if (!co_await write_frame(*socket, codec, request)) break;
    held.push_back(std::move(*socket));
  }
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  co_return 0;
}

// Unlinks the running program file and plants a link to `target` in its place.
bool replace_self_with(const char* target) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  return ::unlink(self) == 0 && ::symlink(target, self) == 0;
}

int run_client_mode(int argc, char** argv) {
  if (const char* seconds = std::getenv("ZANDORIX_TEST_IPC_SLEEP")) {
    ::sleep(static_cast<unsigned>(std::atoi(seconds)));
    return 0;
  }
  std::vector<std::string> frames(argv + 1, argv + argc);
  if (const char* target = std::getenv("ZANDORIX_TEST_IPC_REPLACE_SELF")) {
    if (!replace_self_with(target)) return 7;
  }
  asio::io_context io(1);
  int status = 5;
  auto done = [&](std::exception_ptr e, int s) { status = e ? 6 : s; };
  if (const char* echo_path = std::getenv("ZANDORIX_TEST_IPC_ECHO")) {
    const char* reply = std::getenv("ZANDORIX_TEST_IPC_REPLY");
    asio::co_spawn(io, echo(echo_path, reply ? reply : ""), done);
  } else if (const char* handoff = std::getenv("ZANDORIX_TEST_IPC_HANDOFF")) {
    asio::co_spawn(io, hand_off(std::getenv("ZANDORIX_TEST_IPC_CLIENT"), handoff), done);
  } else if (const char* leave = std::getenv("ZANDORIX_TEST_IPC_LEAVE")) {
    const char* colon = std::strchr(leave, ':');
    asio::co_spawn(io,
                   leave_early(std::getenv("ZANDORIX_TEST_IPC_CLIENT"), std::atoi(leave),
                               colon ? std::atoi(colon + 1) : 1),
                   done);
  } else if (const char* held = std::getenv("ZANDORIX_TEST_IPC_HOLD")) {
    asio::co_spawn(io, hold(std::getenv("ZANDORIX_TEST_IPC_CLIENT"), std::atoi(held)), done);
  } else if (const char* count = std::getenv("ZANDORIX_TEST_IPC_REPEAT")) {
    asio::co_spawn(
        io, repeat(std::getenv("ZANDORIX_TEST_IPC_CLIENT"), frames.at(0), std::atoi(count)), done);
  } else {
    asio::co_spawn(io, client(std::getenv("ZANDORIX_TEST_IPC_CLIENT"), frames), done);
  }
  io.run();
  std::fflush(stdout);
  return status;
}

// Runs before the test framework's main.
struct ClientMode {
  ClientMode() {
    if (std::getenv("ZANDORIX_TEST_IPC_CLIENT") == nullptr &&
        std::getenv("ZANDORIX_TEST_IPC_ECHO") == nullptr &&
        std::getenv("ZANDORIX_TEST_IPC_SLEEP") == nullptr) {
      return;
    }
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
