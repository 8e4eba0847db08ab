// WebRTC data-channel throughput between two of our streams on this host: whole
// messages through the fragment format and the send gate, against raw channel
// writes of 60001-byte buffers on the same pair and against the framed TCP
// stream; the time from connect to open; and the receiver's peak memory while it
// reassembles a message as large as the size bound allows.

#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process_status.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/tcp/duplex_stream.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"
#include "qem_common/webrtc/peer_connection.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace qem_common;

template <class F>
void run(F&& make) {
  asio::io_context io;
  asio::co_spawn(io, std::forward<F>(make)(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

struct Pair {
  webrtc::WebRTCStream a, b;
};

awaitable<Result<Pair>> make_pair() {
  auto a = co_await webrtc::connect("", 0, false);
  if (!a) co_return std::unexpected(a.error());
  auto b = co_await webrtc::connect(a->local_endpoint(), 0, false);
  if (!b) co_return std::unexpected(b.error());
  auto full = co_await b->peer_connection()->complete_local_description(Clock::now() + std::chrono::milliseconds(300));
  if (!full) co_return std::unexpected(full.error());
  if (auto r = co_await a->peer_connection()->set_remote_description(*full); !r) co_return std::unexpected(r.error());
  for (auto* s : {&*a, &*b}) {
    auto up = co_await s->poll_connected(Clock::now() + std::chrono::seconds(15));
    if (!up || !*up) co_return make_error("the pair did not open");
  }
  co_return Pair{std::move(*a), std::move(*b)};
}

Pair& shared_pair() {
  static Pair* pair = [] {
    // The built-in public STUN servers are not wanted here.
    config::Config2::set_option("ice-servers", "stun:127.0.0.1:9");
    Pair* p = nullptr;
    run([&]() -> awaitable<void> {
      auto r = co_await make_pair();
      if (r) p = new Pair(std::move(*r));
    });
    return p;
  }();
  return *pair;
}

void BM_StreamMessages(benchmark::State& state) {
  auto& pair = shared_pair();
  const auto size = static_cast<std::size_t>(state.range(0));
  auto message = std::make_shared<const std::vector<std::uint8_t>>(size, 0x5A);
  for (auto _ : state) {
    bool ok = true;
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&]() -> awaitable<void> { ok = ok && (co_await pair.a.send(message)).has_value(); },
                     asio::detached);
      auto r = co_await pair.b.next();
      ok = ok && r && *r && (*r)->size() == size;
    });
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StreamMessages)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as raw 60001-byte channel messages: the cost of the stack alone.
void BM_RawChannelWrites(benchmark::State& state) {
  auto& pair = shared_pair();
  const auto total = static_cast<std::size_t>(state.range(0));
  const std::size_t count = (total + 59999) / 60000;
  std::vector<std::uint8_t> buffer(60001, 0x5A);
  buffer[0] = webrtc::kFragEnd;
  for (auto _ : state) {
    bool ok = true;
    run([&]() -> awaitable<void> {
      auto tx = co_await pair.a.data_channel();
      auto rx = co_await pair.b.data_channel();
      if (!tx || !rx) {
        ok = false;
        co_return;
      }
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&, tx = *tx]() mutable -> awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) ok = ok && (co_await tx.write(buffer, Clock::now() + std::chrono::seconds(30))).value_or(false);
      }, asio::detached);
      for (std::size_t i = 0; i < count; ++i) {
        auto m = co_await rx->read(Clock::now() + std::chrono::seconds(30));
        ok = ok && m && *m && (*m)->size() == 60001;
      }
    });
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * 60000));
}
BENCHMARK(BM_RawChannelWrites)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramedTcpMessages(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> message(size, 0x5A);
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    auto client = co_await tcp::TcpFrameStream::connect(acceptor.local_endpoint(), std::nullopt, 5000);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    const auto local = socket.local_endpoint();
    tcp::TcpFrameStream server(tcp::make_tcp_duplex(std::move(socket)), local);
    if (!client) {
      state.SkipWithError("tcp connect failed");
      co_return;
    }
    for (auto _ : state) {
      bool ok = true;
      asio::co_spawn(ex, [&]() -> awaitable<void> { ok = ok && (co_await client->send(message)).has_value(); },
                     asio::detached);
      auto r = co_await server.next();
      ok = ok && r && *r && (*r)->size() == size;
      if (!ok) state.SkipWithError("transfer failed");
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FramedTcpMessages)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the first connect to both channels open (the certificate is made once per
// process, by the shared pair above, before this runs).
void BM_ConnectToOpen(benchmark::State& state) {
  (void)shared_pair();
  for (auto _ : state) {
    bool ok = false;
    run([&]() -> awaitable<void> { ok = (co_await make_pair()).has_value(); });
    if (!ok) state.SkipWithError("connect failed");
  }
}
BENCHMARK(BM_ConnectToOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The receiver's peak memory over what it holds, for a message of range(0)
// bytes sent as raw fragments (so the sender holds one fragment only): with
// range(1) 0 an endless run of FRAG_MORE fragments that the size bound stops,
// with 1 a whole message that the receiver puts together. Counters: "held" (the
// bytes of the message), "peak" (the highest resident size above the start) and
// "peak_per_held". Each run takes a fresh pair: the flood closes its receiver.
void BM_ReassemblyPeakMemory(benchmark::State& state) {
  (void)shared_pair();
  const auto total = static_cast<std::uint64_t>(state.range(0));
  const bool whole = state.range(1) != 0;
  std::uint64_t held = 0, peak = 0;
  for (auto _ : state) {
    bool ok = false;
    run([&]() -> awaitable<void> {
      auto pair = co_await make_pair();
      if (!pair) co_return;
      auto tx = co_await pair->a.data_channel();
      if (!tx) co_return;
      std::optional<Result<std::optional<bytes_codec::ByteBuffer>>> received;
      bool done = false;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> awaitable<void> {
            received = co_await pair->b.next_until(Clock::now() + std::chrono::seconds(300));
            if (received && *received && **received) held = (**received)->size();
            done = true;
          },
          asio::detached);
      { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak counts from here
      const std::uint64_t before = peer::status_kib("VmRSS");
      std::vector<std::uint8_t> fragment(webrtc::kFragmentPayload + 1, 0x5A);
      fragment[0] = webrtc::kFragMore;
      for (std::uint64_t sent = 0; !done && sent < total; sent += webrtc::kFragmentPayload) {
        if (whole && sent + webrtc::kFragmentPayload >= total) {
          fragment.resize(total - sent + 1);
          fragment[0] = webrtc::kFragEnd;
        }
        auto w = co_await tx->write(fragment, Clock::now() + std::chrono::seconds(30));
        if (!w || !*w) break;
      }
      while (!done) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      peak = (peer::status_kib("VmHWM") - before) * 1024;
      // A flood ends when the bound stops it, holding the bound's bytes.
      if (!whole && received && !*received) held = pair->b.max_frame_size();
      ok = held > 0 && (whole ? held == total : true);
    });
    if (!ok) state.SkipWithError("the message was not received as expected");
  }
  state.counters["held"] = static_cast<double>(held);
  state.counters["peak"] = static_cast<double>(peak);
  state.counters["peak_per_held"] = held ? static_cast<double>(peak) / static_cast<double>(held) : 0.0;
}
BENCHMARK(BM_ReassemblyPeakMemory)
    ->Args({std::int64_t{1} << 31, 0})  // past the bound of 0x3FFFFFFF bytes
    ->Args({std::int64_t{512} << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
