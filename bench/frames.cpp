// Throughput of the byte layer against its bare ingredients:
//  - frame encode/decode against memcpy of the same bytes;
//  - SealState seal/open against bare crypto_secretbox_easy/open_easy;
//  - framed (sealed and unsealed) loopback TCP against a raw loopback TCP pair.
// Each side of a TCP pair runs on its own thread, as a real peer would.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/tcp/seal_state.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"

namespace {

namespace asio = boost::asio;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;
using qem_common::tcp::SealState;
using qem_common::tcp::TcpFrameStream;

// Both the baselines and SealState run on libsodium's fastest implementations.
const bool kSodiumReady = sodium_init() >= 0;

// Fills n bytes with a repeatable pattern that wraps at 256: index 0 gives 7, index 8 gives 255
// and index 9 gives 286 - 256 = 30.
std::vector<std::uint8_t> payload_of(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

void sizes(benchmark::internal::Benchmark* b) {
  (void)kSodiumReady;
  // From 64 bytes to 1 MiB. The codec and sealing benchmarks share this list, so each row has a
  // baseline row of the same size.
  for (int n : {64, 1024, 64 * 1024, 1024 * 1024}) b->Arg(n);
}

// ---- codec ----------------------------------------------------------------

void BM_Memcpy(benchmark::State& state) {
  const auto src = payload_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Handing out the pointer and then clobbering memory makes the compiler assume the copied
    // bytes are read. Without the pair it could drop the memcpy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Apply(sizes);

void BM_Encode(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  BytesCodec codec;
  ByteBuffer out(payload.size() + 8);
  for (auto _ : state) {
    // encode appends to the buffer, so without this the frames would pile up from turn to turn.
    out.clear();
    auto r = codec.encode(payload, out);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encode)->Apply(sizes);

// Frames taken off a read buffer that holds a batch of them (each frame is copied
// out, since others follow it in the buffer). The batch stays within 256 KiB so the
// bytes are as hot in cache as memcpy's.
void BM_DecodeBatch(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  // A 64-byte payload gives 262144 / 64 = 4096 frames. A 1 MiB payload divides to 0 and is raised
  // to 1, so that a refill holds at least one frame to decode.
  const std::size_t batch = std::max<std::size_t>(1, (256u << 10) / payload.size());
  BytesCodec codec;
  ByteBuffer wire;
  for (std::size_t i = 0; i < batch; ++i) (void)codec.encode(payload, wire);
  ByteBuffer buf;
  std::size_t left = 0;
  for (auto _ : state) {
    // left counts the frames still in buf. At zero the buffer is refilled with the clock stopped,
    // so just the decoding is timed and decode does not meet an empty buffer.
    if (left == 0) {
      state.PauseTiming();
      // A copy of the encoded batch, because decode takes frames off the buffer it is given and
      // wire is needed whole for the next refill.
      buf = ByteBuffer(wire.span());
      left = batch;
      state.ResumeTiming();
    }
    auto frame = codec.decode(buf);
    benchmark::DoNotOptimize(frame);
    --left;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeBatch)->Apply(sizes);

// One frame per read, as on a stream whose frames arrive one at a time: the bytes
// come into the read buffer (the socket's copy, included here) and the frame leaves
// without a second copy.
void BM_ReadAndDecode(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  BytesCodec codec;
  ByteBuffer wire;
  (void)codec.encode(payload, wire);
  ByteBuffer buf(8192);
  for (auto _ : state) {
    // The order is fixed: reserve makes sure the spare area can take the whole frame, memcpy fills
    // it, and commit makes the bytes part of the buffer for decode to see.
    buf.reserve(wire.size());
    std::memcpy(buf.spare().data(), wire.data(), wire.size());
    buf.commit(wire.size());
    auto frame = codec.decode(buf);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndDecode)->Apply(sizes);

// ---- sealing --------------------------------------------------------------

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k;
  // The same bytes on each call, 1, 6, 11 up to 156, so two states built from separate calls can
  // open what the other sealed.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return k;
}

void BM_SecretboxEasy(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto key = bench_key();
  // The 16 extra bytes hold the authentication tag that secretbox puts with the ciphertext.
  std::vector<std::uint8_t> out(payload.size() + 16);
  std::array<std::uint8_t, 24> nonce{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // The counter fills the first 8 of the 24 nonce bytes and the rest stay zero. It goes up
    // before each use, so no nonce is used twice with this key within a run.
    std::memcpy(nonce.data(), &counter, 8);
    crypto_secretbox_easy(out.data(), payload.data(), payload.size(), nonce.data(), key.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SecretboxEasy)->Apply(sizes);

void BM_Seal(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  auto key = bench_key();
  SealState seal = SealState::single(key);
  for (auto _ : state) {
    auto sealed = seal.seal(payload);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Apply(sizes);

void BM_SecretboxRoundTrip(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto key = bench_key();
  // The cap of 1 GiB leaves the registered sizes, at most 1 MiB, as they are. The same n sizes
  // both vectors and the calls.
  const std::size_t n = std::min<std::size_t>(payload.size(), 1u << 30);
  std::vector<std::uint8_t> sealed(n + 16), plain(n);
  std::array<std::uint8_t, 24> nonce{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce.data(), &counter, 8);
    crypto_secretbox_easy(sealed.data(), payload.data(), n, nonce.data(), key.data());
    // Opening needs the nonce of the sealing just above, so the counter moves once per round trip
    // and not once per call. A non-zero result means the tag did not match.
    if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SecretboxRoundTrip)->Apply(sizes);

void BM_SealOpenRoundTrip(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  // Two equal keys, one for each state. Each turn seals once and opens once, so sender and
  // receiver advance in step.
  auto k1 = bench_key(), k2 = bench_key();
  SealState sender = SealState::single(k1), receiver = SealState::single(k2);
  ByteBuffer frame(payload.size() + 16);
  for (auto _ : state) {
    // open works on the frame itself, so the buffer is emptied and given room again on each turn.
    frame.clear();
    frame.reserve(payload.size() + 16);
    // seal_into writes through a raw pointer: the payload's length plus 16 bytes. The reserve
    // before it must cover that, and the commit after it must name the same count, or open would
    // get a frame of the wrong length.
    sender.seal_into(payload, frame.spare().data());
    frame.commit(payload.size() + 16);
    if (!receiver.open(frame)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealOpenRoundTrip)->Apply(sizes);

// ---- loopback TCP ---------------------------------------------------------

constexpr std::size_t kBatchBytes = 8u << 20;  // per iteration

// Raw: blocking sockets, the receiver thread reads a batch and answers one byte.
// With `sealed`, the sender seals each payload into a frame (header and sealed
// bytes, as the framed stream writes them) and then writes it: the bound of the
// sealed framed stream, seal then raw write, one after the other.
void raw_tcp(benchmark::State& state, bool sealed) {
  const std::size_t msg = static_cast<std::size_t>(state.range(0));
  // The number of messages in one 8 MiB batch: 8192 of 1 KiB, or 8 of 1 MiB.
  const std::size_t count = std::max<std::size_t>(1, kBatchBytes / msg);
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client then reads from the acceptor.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // while the connection waits in the listen queue.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  // Turns off Nagle's algorithm on both ends, so small messages and the one-byte answer are not
  // held back.
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  const auto payload = payload_of(msg);
  auto key = bench_key();
  SealState seal = SealState::single(key);
  const std::size_t sealed_size = msg + 16;
  const std::size_t head = qem_common::bytes_codec::header_length(sealed_size);
  std::vector<std::uint8_t> frame(head + sealed_size);
  // The header holds the length shifted left by two, with the header's own size minus one in the
  // two low bits, lowest byte first. For 1024 bytes the sealed size is 1040; with a two-byte
  // header the value is 4160 + 1 = 4161, sent as 0x41 0x10.
  const std::uint32_t value =
      static_cast<std::uint32_t>(sealed_size << 2) | static_cast<std::uint32_t>(head - 1);
  for (std::size_t i = 0; i < head; ++i) frame[i] = static_cast<std::uint8_t>(value >> (8 * i));
  // The receiver counts bytes and not frames, so this must equal what the sender writes per batch.
  // If it were larger, both sides would wait for each other.
  const std::size_t batch_wire = count * (sealed ? frame.size() : msg);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      std::size_t got = 0;
      while (got < batch_wire) {
        boost::system::error_code ec;
        // read_some may return less than asked, hence the loop around it. The limit keeps one
        // batch's count from running into the next.
        const std::size_t n = server.read_some(asio::buffer(buf.data(), std::min(buf.size(), batch_wire - got)), ec);
        if (ec) return;
        got += n;
      }
      const std::uint8_t ack = 1;
      boost::system::error_code ec;
      asio::write(server, asio::buffer(&ack, 1), ec);
      if (ec || stop) return;
    }
  });
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      if (sealed) {
        // Sealing overwrites the part after the header, which stays valid because the frames have
        // one size. The write returns after the kernel has taken all the bytes, so the buffer can
        // be used again.
        seal.seal_into(payload, frame.data() + head);
        asio::write(client, asio::buffer(frame));
      } else {
        asio::write(client, asio::buffer(payload));
      }
    }
    std::uint8_t ack = 0;
    // Waiting for the answer makes the iteration cover delivery of the whole batch, not just the
    // copy into the socket buffer.
    asio::read(client, asio::buffer(&ack, 1));
  }
  // The receiver is normally blocked in a read here. Closing the client gives that read an end of
  // file, which ends the thread; a join before the close would not return.
  stop = true;
  client.close();
  receiver.join();
  // Counts payload bytes without header and tag, so the sealed and the plain rates can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * msg));
}
void BM_RawTcp(benchmark::State& state) { raw_tcp(state, false); }
void BM_SealThenRawTcp(benchmark::State& state) { raw_tcp(state, true); }
// Wall-clock time, because the receiving half of the work runs on a thread that the benchmark's
// own CPU time leaves out.
BENCHMARK(BM_RawTcp)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_SealThenRawTcp)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();

void framed_tcp(benchmark::State& state, bool sealed) {
  const std::size_t msg = static_cast<std::size_t>(state.range(0));
  const std::size_t count = std::max<std::size_t>(1, kBatchBytes / msg);
  // One context per side: the benchmark thread drives the client's and the receiver thread drives
  // the server's, so neither runs the other's handlers.
  asio::io_context client_io, server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<qem_common::Result<TcpFrameStream>> connected;
  asio::co_spawn(
      client_io,
      [&]() -> asio::awaitable<void> {
        connected.emplace(co_await TcpFrameStream::connect(acceptor.local_endpoint(), std::nullopt, 5000));
      },
      asio::detached);
  client_io.run();
  // Two checks: the coroutine may have ended without storing a result, or the stored result may be
  // an error.
  if (!connected || !*connected) {
    state.SkipWithError("connect failed");
    return;
  }
  TcpFrameStream client = std::move(**connected);
  auto sock = acceptor.accept();
  sock.set_option(asio::ip::tcp::no_delay(true));
  const auto local = sock.local_endpoint();
  TcpFrameStream server(qem_common::tcp::make_tcp_duplex(std::move(sock)), local);
  // Both ends switch to sealing before the receiver thread starts and before any frame is sent, so
  // no frame crosses unsealed.
  if (sealed) {
    auto k1 = bench_key(), k2 = bench_key();
    client.set_seal_state(SealState::single(k1));
    server.set_seal_state(SealState::single(k2));
  }
  std::thread receiver([&] {
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
          const std::uint8_t ack = 1;
          for (;;) {
            // Takes exactly count frames and then answers with one frame, matching batch on the
            // client side. An error or a missing frame ends the coroutine, which lets run return
            // and the thread finish.
            for (std::size_t i = 0; i < count; ++i) {
              auto f = co_await server.next();
              if (!f || !*f) co_return;
            }
            if (!co_await server.send(std::span<const std::uint8_t>(&ack, 1))) co_return;
          }
        },
        asio::detached);
    server_io.run();
  });
  const auto payload = payload_of(msg);
  // Kept as a named object because the coroutine reaches its captures through the lambda, which
  // must outlive each call.
  auto batch = [&]() -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < count; ++i)
      if (!co_await client.send(payload)) co_return false;
    auto ack = co_await client.next();
    co_return ack && *ack;
  };
  for (auto _ : state) {
    // A context that has run out of work stays stopped. Without a restart run_one would return at
    // once and the loop below would spin without end.
    client_io.restart();
    // The batch runs on this thread, one handler at a time, until its future is ready, so get does
    // not block.
    auto done = asio::co_spawn(client_io, batch(), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) client_io.run_one();
    if (!done.get()) {
      state.SkipWithError("transfer failed");
      // Leaves the loop instead of returning, so that the stream is still closed and the receiver
      // joined. Destroying a joinable thread would end the program.
      break;
    }
  }
  {
    TcpFrameStream closing = std::move(client);  // ends the receiver's loop
  }
  // Runs whatever handlers are ready after the stream has gone, without waiting for new ones.
  client_io.restart();
  client_io.poll();
  receiver.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * msg));
}

void BM_FramedTcp(benchmark::State& state) { framed_tcp(state, false); }
void BM_FramedSealedTcp(benchmark::State& state) { framed_tcp(state, true); }
BENCHMARK(BM_FramedTcp)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_FramedSealedTcp)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace
