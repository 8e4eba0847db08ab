// Encode and decode of IPC messages against Boost.JSON parsing the same text, and
// an IPC round trip against a raw socketpair ping-pong of the same bytes.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/data.hpp"
#include "qem_common/bytes_codec.hpp"
#include "qem_common/json/reader.hpp"

namespace {

namespace asio = boost::asio;
using libzandorix::ipc::Connection;
using libzandorix::ipc::Data;
using qem_common::json::Output;

// One integer and one flag, so fixed per-message costs weigh far more here than in the options and
// 1 MiB cases.
Data mouse_sized() { return Data::OnlineStatus{std::pair<std::int64_t, bool>(1700000000, true)}; }

// Builds a map of 16 entries: 14 keep the value "Y", while "api-server" and "key" get longer text,
// so the encoded message mixes very short and longer strings.
Data options_message() {
  libzandorix::ipc::StringMap m;
  const char* keys[] = {
      "allow-auto-update", "allow-websocket", "api-server",           "custom-rendezvous-server",
      "direct-server",     "enable-audio",    "enable-clipboard",     "enable-file-transfer",
      "enable-hwcodec",    "enable-keyboard", "enable-lan-discovery", "key",
      "proxy-url",         "relay-server",    "stop-service",         "whitelist"};
  const std::string yes = "Y";
  for (const char* k : keys) m.emplace(k, yes);
  // These two keys were already put in by the loop. emplace would leave their "Y" in place, so
  // insert_or_assign is needed to replace it.
  m.insert_or_assign("api-server", std::string("https://admin.example.net"));
  m.insert_or_assign("key", std::string("OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw="));
  return Data::Options{m};
}

// A document of the configuration sync's shape, for the reader on its own (the
// records' readers are not part of this library).
const std::string& sync_config_text() {
  // Built once on the first call and kept for the life of the process, so the returned reference
  // stays valid. The generated numbers land between the two raw literals, which open and close the
  // outer "[[" and "]]" around them.
  static const std::string text =
      R"({"t":"SyncConfig","c":[{"id":"123456789","enc_id":"00abcdefghijklmnopqrstuvwxyz0123456789ABCDEF","password":"00ZmFrZS1zZWFsZWQtcGFzc3dvcmQ=","salt":"abcdefghijklmnopqrstuvwxyz012345","key_pair":[[)" +
      [] {
        std::string s;
        for (int i = 0; i < 64; ++i) {
          // The comma goes before each element but the first, so the array has no trailing comma,
          // which JSON does not allow.
          if (i) s += ',';
          // The mask keeps each value in 0 to 255: i = 6 gives 222, i = 7 gives 259 & 255 = 3. The
          // numbers therefore vary between one and three digits.
          s += std::to_string((i * 37) & 255);
        }
        s += "],[";
        for (int i = 0; i < 32; ++i) {
          if (i) s += ',';
          s += std::to_string((i * 91) & 255);
        }
        return s;
      }() +
      R"(]],"key_confirmed":true,"keys_confirmed":{"rs-ny.example.net":true}},{"rendezvous_server":"rs-ny.example.net:21116","nat_type":1,"serial":3,"unlock_pin":"","trusted_devices":"00c2VhbGVkLXRydXN0ZWQtZGV2aWNlcw==","socks":null,"options":{"allow-auto-update":"Y","enable-hwcodec":"N","api-server":"https://admin.example.net"}}]})";
  return text;
}

// Runs the encoder once and returns the text as a string of its own. The decode and parse
// benchmarks take their input from here, so they read exactly what encode_message writes.
std::string encoded(const Data& d) {
  Output out;
  libzandorix::ipc::encode_message(d, out);
  return out.str();
}

// Each pass starts with a new Output, so setting up the buffer and growing it count towards the
// measured time.
void BM_Encode(benchmark::State& state, Data d) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    Output out(128);
    libzandorix::ipc::encode_message(d, out);
    // Adds up the text actually produced, so the reported rate is in encoded bytes and not in the
    // size of the Data value.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Decode(benchmark::State& state, std::string text) {
  for (auto _ : state) {
    auto d = libzandorix::ipc::decode_message(text);
    // SkipWithError marks the run as failed but does not leave a range-based loop, so the
    // remaining passes still run.
    if (!d) state.SkipWithError("refused");
    benchmark::DoNotOptimize(d);
  }
  // The rate is counted in input text, as in BM_BoostJsonParse, so the two figures can be compared
  // directly for the same message.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The whole document into the order-keeping tree (what a content-first message costs).
void BM_ReaderTree(benchmark::State& state, std::string text) {
  for (auto _ : state) {
    qem_common::json::Reader r(text);
    auto v = r.parse_value();
    if (!v) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses into a generic boost::json::value and does not turn it into a Data, so it does less than
// BM_Decode and is closer in kind to BM_ReaderTree. The value is destroyed at the end of each
// pass, inside the timing.
void BM_BoostJsonParse(benchmark::State& state, std::string text) {
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The floor under decoding an options message: the same std::map built from the
// same keys and values, already split (in key order, appended at the end), and
// destroyed again. What the decoder must build, without reading any text.
void BM_StringMapBuild(benchmark::State& state) {
  // Must stay alive through the whole loop: the entries below are string_views into the strings
  // this message owns.
  const Data d = options_message();
  const auto& m = *std::get<Data::Options>(d.value).value;
  std::vector<std::pair<std::string_view, std::string_view>> entries(m.begin(), m.end());
  for (auto _ : state) {
    libzandorix::ipc::StringMap out;
    // The entries were copied from a map and so are already sorted. Each new key belongs at the
    // end, which makes the hint right every time and spares the tree search. The views are turned
    // into owned strings here, so their copying is timed too.
    for (const auto& [k, v] : entries) out.emplace_hint(out.end(), k, v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StringMapBuild);

Data mib_payload() { return Data::RawMessage{std::vector<std::uint8_t>(1 << 20, 0x5A)}; }

// The macro evaluates the captured arguments whenever the benchmark function is called, before its
// loop starts, so building and encoding the message stays out of the timing.
BENCHMARK_CAPTURE(BM_Encode, mouse_sized, mouse_sized());
BENCHMARK_CAPTURE(BM_Decode, mouse_sized, encoded(mouse_sized()));
BENCHMARK_CAPTURE(BM_BoostJsonParse, mouse_sized, encoded(mouse_sized()));
BENCHMARK_CAPTURE(BM_Encode, options, options_message());
BENCHMARK_CAPTURE(BM_Decode, options, encoded(options_message()));
BENCHMARK_CAPTURE(BM_BoostJsonParse, options, encoded(options_message()));
BENCHMARK_CAPTURE(BM_ReaderTree, options, encoded(options_message()));
BENCHMARK_CAPTURE(BM_ReaderTree, mouse_sized, encoded(mouse_sized()));
BENCHMARK_CAPTURE(BM_ReaderTree, sync_config, sync_config_text());
BENCHMARK_CAPTURE(BM_BoostJsonParse, sync_config, sync_config_text());
BENCHMARK_CAPTURE(BM_Encode, raw_1mib, mib_payload());
BENCHMARK_CAPTURE(BM_Decode, raw_1mib, encoded(mib_payload()));
BENCHMARK_CAPTURE(BM_BoostJsonParse, raw_1mib, encoded(mib_payload()));

// --- round trips ----------------------------------------------------------------

void BM_IpcRoundTrip(benchmark::State& state) {
  // Both ends share this io_context and the one thread that runs it, so the figure includes no
  // hand-over between threads.
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Connection left(std::move(a)), right(std::move(b));
  // A named value, never a temporary, inside co_await: g++ 12 may destroy a
  // temporary of a co_await expression twice. Keep it even where it looks redundant.
  Data message = Data::ClickTime{1700000000123};
  // The coroutine reaches its captures through this lambda object, so the lambda has to be a named
  // local that lives until io.run() returns.
  auto task = [&]() -> asio::awaitable<void> {
    // The timed loop sits inside the coroutine, which keeps the socket setup and co_spawn out of
    // the measurement.
    for (auto _ : state) {
      // One pass is there and back: right sends on the value it received, so each pass covers two
      // sends and two receives through Connection. Each send finishes before the matching next()
      // starts, which works because the message is small enough for the socket's buffer.
      auto s1 = co_await left.send(message);
      auto r1 = co_await right.next();
      auto s2 = co_await right.send(**r1);
      auto r2 = co_await left.next();
      if (!s1 || !s2 || !r2 || !*r2) state.SkipWithError("round trip failed");
    }
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  // This thread is the one that drives the context, so run() has to come before f.get(). The other
  // way round, get() would wait for a coroutine that nobody resumes. get() also rethrows an
  // exception that left the coroutine.
  io.run();
  f.get();
}
BENCHMARK(BM_IpcRoundTrip);

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // The same ClickTime value as in BM_IpcRoundTrip, encoded and framed once before the loop. The
  // passes then move ready bytes only, and the gap between the two results is the cost of
  // Connection and the codec.
  std::string payload = encoded(Data::ClickTime{1700000000123});
  qem_common::bytes_codec::ByteBuffer frame;
  qem_common::bytes_codec::BytesCodec codec;
  (void)codec.encode(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                     frame);
  // Sized to the whole frame, since async_read completes only once the buffer is full. A different
  // size would leave the read waiting or bytes behind for the next pass.
  std::vector<char> in(frame.size());
  auto task = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // With use_awaitable a socket error is thrown, so it ends the loop and comes out of f.get()
      // below; no result needs checking here.
      co_await asio::async_write(a, asio::buffer(frame.data(), frame.size()), asio::use_awaitable);
      co_await asio::async_read(b, asio::buffer(in), asio::use_awaitable);
      co_await asio::async_write(b, asio::buffer(in), asio::use_awaitable);
      co_await asio::async_read(a, asio::buffer(in), asio::use_awaitable);
    }
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  f.get();
}
BENCHMARK(BM_RawSocketpairRoundTrip);

}  // namespace
