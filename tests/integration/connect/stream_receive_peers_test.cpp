// Receives over every transport a stream can run on, against real peers: direct
// TCP, SOCKS5 (microsocks), an HTTP proxy (tinyproxy), an HTTPS proxy (stunnel in
// front of tinyproxy) and WebSocket, plain and over TLS (python3-websockets). The
// TCP transports lead to an echo server, the WebSocket ones to an echoing peer, so
// the numbered frames the test sends come back as a stream of numbered frames.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "connect_test_options.hpp"
#include "peer_async.hpp"
#include "peer_daemons.hpp"
#include "peer_scripted.hpp"
#include "qem_common/proxy/proxy_connect.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/stream/stream.hpp"
#include "qem_common/tls/test_trust.hpp"
#include "qem_common/tls/tls_cache.hpp"

namespace {

namespace asio = boost::asio;
namespace proxy = qem_common::proxy;
namespace tls = qem_common::tls;
using qem_common::Result;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::rendezvous::RendezvousMessage;
using qem_common::stream::Stream;
using qem_common::tcp::TcpFrameStream;
using qem_common::websocket::WsStream;
using Frame = Result<std::optional<ByteBuffer>>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMs = 5000;

const std::filesystem::path kWsScript =
    std::filesystem::path(ZANDORIX_SOURCE_DIR) / "tests/integration/connect/ws_peer.py";

enum class Transport { Direct, Socks5, HttpProxy, HttpsProxy, WebSocket, SecureWebSocket };

constexpr std::array kTransports = {Transport::Direct,    Transport::Socks5,
                                    Transport::HttpProxy, Transport::HttpsProxy,
                                    Transport::WebSocket, Transport::SecureWebSocket};

const char* name(Transport t) {
  switch (t) {
    case Transport::Direct:
      return "direct TCP";
    case Transport::Socks5:
      return "TCP through SOCKS5";
    case Transport::HttpProxy:
      return "TCP through an HTTP proxy";
    case Transport::HttpsProxy:
      return "TCP through an HTTPS proxy";
    case Transport::WebSocket:
      return "WebSocket";
    case Transport::SecureWebSocket:
      return "WebSocket over TLS";
  }
  return "?";
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string outcome(const Frame& f) {
  if (!f) return "error: " + f.error().message;
  if (!*f) return "none";
  return "frame of " + std::to_string((*f)->size()) + " bytes";
}

// Message `n` of a numbered stream: its number, then filler of a size that varies
// with it, so frames cross reads, segments and TLS records in many ways.
RendezvousMessage numbered(int n, std::size_t filler) {
  RendezvousMessage m;
  m.emplace<17>().text =
      std::to_string(n) + ":" + std::string(filler, static_cast<char>('a' + n % 26));
  return m;
}

Bytes wire_of(const RendezvousMessage& m) { return *m.write_to(); }

// Bytes waiting in the receive queue of this process's end of a loopback TCP
// connection, found by its local port or, when that is 0, by its peer's port.
std::size_t receive_queue(std::uint16_t local_port, std::uint16_t peer_port) {
  std::size_t most = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(
            std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
      };
      const bool ours = local_port != 0
                            ? port_of(local) == local_port
                            : port_of(remote) == peer_port && port_of(local) != peer_port;
      if (!ours) continue;
      most =
          std::max<std::size_t>(most, std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
  }
  return most;
}

class StreamReceivePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls::reset_tls_cache();
    pki_ = peer::make_test_pki(dir_, pki_error_);
    ASSERT_EQ(pki_error_, "");
    // Only the test CA can make a chain: the TLS peers are verified, not waved through.
    tls::testing::set_system_roots_file((dir_ / "no-system-roots.pem").string());
    tls::testing::set_extra_trust_anchor_pem(pki_.ca_pem);
  }
  void TearDown() override {
    tls::testing::set_extra_trust_anchor_pem("");
    tls::testing::set_system_roots_file(std::nullopt);
    tls::reset_tls_cache();
  }

  // Starts the peers `t` needs; "" when they run, else why not.
  std::string start_peers(Transport t) {
    auto start = [&](peer::Daemon& d, auto&& make) {
      if (!d.process) d = make();
      return d.skip;
    };
    switch (t) {
      case Transport::Direct:
        return "";
      case Transport::Socks5:
        return start(socks_, [&] { return peer::start_microsocks(dir_); });
      case Transport::HttpProxy:
        return start(http_, [&] { return peer::start_tinyproxy(dir_); });
      case Transport::HttpsProxy:
        if (auto e = start(http_, [&] { return peer::start_tinyproxy(dir_); }); !e.empty())
          return e;
        return start(https_, [&] {
          return peer::start_stunnel(dir_, http_.port, pki_.server_chain_and_key);
        });
      case Transport::WebSocket:
        return start(ws_, [&] { return peer::start_ws_peer(dir_, kWsScript); });
      case Transport::SecureWebSocket:
        return start(wss_, [&] {
          return peer::start_ws_peer(dir_, kWsScript, std::pair{pki_.server_cert, pki_.server_key});
        });
    }
    return "unknown transport";
  }

  asio::awaitable<Result<Stream>> open(Transport t) {
    const std::string target = loopback(echo_.port());
    std::string proxy_url;
    switch (t) {
      case Transport::Direct: {
        auto s = co_await TcpFrameStream::connect(target, std::nullopt, kMs);
        if (!s) co_return std::unexpected(s.error());
        co_return Stream(std::move(*s));
      }
      case Transport::WebSocket:
      case Transport::SecureWebSocket: {
        const bool secure = t == Transport::SecureWebSocket;
        const auto url = std::string(secure ? "wss://" : "ws://") +
                         loopback(secure ? wss_.port : ws_.port) + "/echo";
        auto s = co_await WsStream::connect(url, kMs);
        if (!s) co_return std::unexpected(s.error());
        co_return Stream(std::move(*s));
      }
      case Transport::Socks5:
        proxy_url = "socks5://" + loopback(socks_.port);
        break;
      case Transport::HttpProxy:
        proxy_url = "http://" + loopback(http_.port);
        break;
      case Transport::HttpsProxy:
        proxy_url = "https://" + loopback(https_.port);
        break;
    }
    auto p = proxy::parse_proxy_url(proxy_url, kMs);
    if (!p) co_return std::unexpected(p.error().to_error());
    auto tunnel = co_await proxy::open_tunnel(*p, target, std::nullopt);
    if (!tunnel) co_return std::unexpected(tunnel.error());
    co_return Stream(TcpFrameStream::from_stream(std::move(tunnel->stream), tunnel->local_addr));
  }

  // This process's end of the stream's connection, for receive_queue.
  std::pair<std::uint16_t, std::uint16_t> socket_of(Transport t, const Stream& s) const {
    if (t == Transport::WebSocket) return {0, ws_.port};
    if (t == Transport::SecureWebSocket) return {0, wss_.port};
    return {s.local_addr().port(), 0};
  }

  peer::TempDir dir_;
  std::string pki_error_;
  peer::TestPki pki_;
  peer::EchoServer echo_;
  peer::Daemon socks_, http_, https_, ws_, wss_;
  connect_test::ScopedOptions options_;
};

struct Tally {
  std::string failure;
  int received = 0;
  int abandoned = 0;
};

// Receives raced against short timers (`next() || timer`), in bursts that the
// peer echoes: every numbered frame arrives once, in order, sealed or not. A frame
// handed to a receive that had lost its race would be missing; on a sealed stream
// it would also have moved the receive counter.
TEST_F(StreamReceivePeerTest, ReceivesAbandonedByOrRace_LoseNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kFrames = 3000;
  constexpr int kBurst = 40;
  for (const Transport t : kTransports) {
    const auto started = start_peers(t);
    ASSERT_EQ(started, "") << name(t);
    for (const bool sealed : {false, true}) {
      SCOPED_TRACE(std::string(name(t)) + (sealed ? ", sealed" : ", unsealed"));
      auto tally = peer::run_async([&]() -> asio::awaitable<Tally> {
        Tally out;
        auto s = co_await open(t);
        if (!s) {
          out.failure = "open: " + s.error().message;
          co_return out;
        }
        if (sealed) {
          // One key both ways: the echoed frames open with the receive counter.
          std::array<std::uint8_t, 32> key{};
          key.fill(0x5A);
          const Bytes cpk(32, 1), spk(32, 2);
          if (auto k = s->set_key(key, true, {cpk, spk, 0, 0}); !k) {
            out.failure = "set_key: " + k.error().message;
            co_return out;
          }
        }
        std::mt19937 rng(static_cast<unsigned>(t) * 2 + sealed);
        const auto ex = co_await asio::this_coro::executor;
        int sent = 0;
        auto progress = std::chrono::steady_clock::now();
        while (out.received < kFrames) {
          // A burst of 1 to kBurst frames goes out once the last one has come back,
          // so receives also wait for frames on their way and races are lost while
          // frames arrive.
          const int burst = out.received == sent ? 1 + static_cast<int>(rng() % kBurst) : 0;
          for (int i = 0; i < burst && sent < kFrames; ++i, ++sent) {
            const RendezvousMessage m = numbered(sent, (sent * 53) % 1200);
            if (auto r = co_await s->send(m); !r) {
              out.failure = "send " + std::to_string(sent) + ": " + r.error().message;
              co_return out;
            }
          }
          asio::steady_timer timer(ex, std::chrono::microseconds(rng() % 3 == 0 ? 0 : rng() % 500));
          auto r = co_await (s->next() || timer.async_wait(asio::use_awaitable));
          if (r.index() == 1) {
            ++out.abandoned;
            // A frame taken by a receive that had lost its race never comes.
            if (std::chrono::steady_clock::now() - progress > std::chrono::seconds(10)) {
              out.failure = "no frame " + std::to_string(out.received) + " within 10 s";
              co_return out;
            }
            continue;
          }
          progress = std::chrono::steady_clock::now();
          const Frame& got = std::get<0>(r);
          const RendezvousMessage want = numbered(out.received, (out.received * 53) % 1200);
          if (!got || !*got || (*got)->to_vector() != wire_of(want)) {
            out.failure = "frame " + std::to_string(out.received) + ": " + outcome(got);
            co_return out;
          }
          ++out.received;
        }
        co_return out;
      });
      EXPECT_EQ(tally.failure, "");
      EXPECT_EQ(tally.received, kFrames);
      EXPECT_GT(tally.abandoned, 0) << "no receive lost its race";
    }
  }
}

// next_timeout(0) returns a frame that has already arrived, on every transport,
// also where a TLS session or a WebSocket reader stands between the socket and
// the frame; with nothing waiting it returns nothing at once.
TEST_F(StreamReceivePeerTest, NextTimeoutZero_ReturnsAWaitingFrame) {
  for (const Transport t : kTransports) {
    SCOPED_TRACE(name(t));
    const auto started = start_peers(t);
    ASSERT_EQ(started, "") << name(t);
    const std::string result = peer::run_async([&]() -> asio::awaitable<std::string> {
      auto s = co_await open(t);
      if (!s) co_return "open: " + s.error().message;
      auto empty = co_await s->next_timeout(0);
      if (outcome(empty) != "none") co_return "nothing sent, yet " + outcome(empty);
      const RendezvousMessage m = numbered(7, 4000);
      if (auto r = co_await s->send(m); !r) co_return "send: " + r.error().message;
      // Wait, without running anything of the stream, until the echo sits in the
      // socket's receive queue (its wire form is at least as long as the payload).
      const auto [local, remote] = socket_of(t, *s);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (receive_queue(local, remote) < 4000 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto got = co_await s->next_timeout(0);
      if (!got || !*got) co_return "waiting frame, yet " + outcome(got);
      if ((*got)->to_vector() != wire_of(m)) co_return "wrong frame";
      auto after = co_await s->next_timeout(0);
      if (outcome(after) != "none") co_return "nothing more sent, yet " + outcome(after);
      co_return "";
    });
    EXPECT_EQ(result, "");
  }
}

}  // namespace
