// CPU cost of the signed key exchange with the rendezvous server, against an
// in-process loopback peer that signs its box key with its own Ed25519 key. The
// figure includes the peer's signing and the loopback connection (one per
// iteration), so it is an upper bound for establish_secure_channel; the goal for
// the client side alone is under 1 ms.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libzandorix/common/key_exchange.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/stream/stream.hpp"
#include "qem_common/tcp/duplex_stream.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace rv = qem_common::rendezvous;
using qem_common::tcp::TcpFrameStream;

struct Keys {
  std::array<std::uint8_t, 32> sign_pk{}, box_pk{}, box_sk{};
  std::array<std::uint8_t, 64> sign_sk{};
  std::string server_key;
  Keys() {
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
    crypto_box_keypair(box_pk.data(), box_sk.data());
    server_key.assign(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(server_key.data(), server_key.size(), sign_pk.data(), 32,
                      sodium_base64_VARIANT_ORIGINAL);
    server_key.resize(server_key.size() - 1);
  }
};

// Sends the signed offer and waits for the client's sealed session key.
asio::awaitable<void> peer(asio::ip::tcp::acceptor& acceptor, const Keys& k) {
  auto raw = co_await acceptor.async_accept(asio::use_awaitable);
  const auto local = raw.local_endpoint();
  TcpFrameStream s(qem_common::tcp::make_tcp_duplex(std::move(raw)), local);
  rv::KeyExchange offer;
  std::vector<std::uint8_t> signed_box(32 + crypto_sign_BYTES);
  unsigned long long len = 0;
  crypto_sign(signed_box.data(), &len, k.box_pk.data(), 32, k.sign_sk.data());
  offer.keys.push_back(signed_box);
  rv::RendezvousMessage m;
  m.set_key_exchange(offer);
  const auto bytes = *m.write_to();
  co_await s.send(bytes);
  auto reply = co_await s.next();
  benchmark::DoNotOptimize(reply);
}

asio::awaitable<void> client(asio::ip::tcp::endpoint at, const Keys& k, bool& ok) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(at, asio::use_awaitable);
  const auto local = sock.local_endpoint();
  qem_common::stream::Stream stream(TcpFrameStream(qem_common::tcp::make_tcp_duplex(std::move(sock)), local));
  auto r = co_await libzandorix::common::establish_secure_channel(stream, k.server_key, false);
  ok = r && *r;
}

void BM_EstablishSecureChannel(benchmark::State& state) {
  const Keys keys;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto at = acceptor.local_endpoint();
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, peer(acceptor, keys), asio::detached);
    asio::co_spawn(io, client(at, keys, ok), asio::detached);
    io.restart();
    io.run();
    if (!ok) {
      state.SkipWithError("key exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_EstablishSecureChannel)->Unit(benchmark::kMicrosecond);

}  // namespace
