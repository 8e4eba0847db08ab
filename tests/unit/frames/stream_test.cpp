#include "qem_common/stream/stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asio_test_util.hpp"
#include "child_process.hpp"

namespace {

namespace asio = boost::asio;
using qem_common::ErrorKind;
using qem_common::Result;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;
using qem_common::rendezvous::RendezvousMessage;
using qem_common::rendezvous::TestNatRequest;
using qem_common::stream::KeyExchangeTranscript;
using qem_common::stream::Stream;
using qem_common::tcp::Endpoint;
using qem_common::tcp::SealState;
using qem_common::tcp::TcpFrameStream;
using Frame = Result<std::optional<ByteBuffer>>;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using frames_test::run_coro;

Key key_of(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return k;
}

bool all_zero(const Key& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes frame_bytes(const Bytes& payload) {
  BytesCodec codec;
  ByteBuffer out;
  EXPECT_TRUE(codec.encode(payload, out).has_value());
  return out.to_vector();
}

std::string outcome(const Frame& f) {
  if (!f) return "error: " + f.error().message;
  if (!f->has_value()) return "none";
  return "frame " + std::string((*f)->view());
}

class StreamTest : public testing::Test {
 protected:
  // A Tcp stream to a raw server socket.
  Stream connect_tcp(frames_test::Listener& listener) {
    auto s = run_coro(io_, TcpFrameStream::connect(listener.endpoint(), std::nullopt, 5000));
    EXPECT_TRUE(s.has_value());
    return Stream(std::move(*s));
  }

  asio::io_context io_;
  const Bytes cpk_ = Bytes(32, 0xAB);
  const Bytes spk_ = Bytes(32, 0xCD);
};

TEST_F(StreamTest, SendWritesOneFrameOfTheSerialisedMessage) {
  frames_test::Listener listener(io_);
  Stream stream = connect_tcp(listener);
  auto raw = listener.accept();
  const Endpoint peer_local = raw.local_endpoint();
  EXPECT_EQ(stream.local_addr(), raw.remote_endpoint());
  TcpFrameStream server(qem_common::tcp::make_tcp_duplex(std::move(raw)), peer_local);

  RendezvousMessage msg;
  msg.set_test_nat_request(TestNatRequest{.serial = 3, .unknown_fields = {}});
  ASSERT_TRUE(run_coro(io_, stream.send(msg)).has_value());
  RendezvousMessage empty;
  ASSERT_TRUE(run_coro(io_, stream.send(empty)).has_value());

  auto f = run_coro(io_, server.next());
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->to_vector(), (Bytes{0xA2, 0x01, 0x02, 0x08, 0x03}));
  f = run_coro(io_, server.next());
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_TRUE((*f)->empty()) << "a message without payload is an empty frame";
}

TEST_F(StreamTest, NextTimeoutOutcomes) {
  frames_test::Listener listener(io_);
  Stream stream = connect_tcp(listener);
  auto raw = listener.accept();

  // Nothing there: a time-out of 0 gives nothing at once.
  EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(0))), "none");
  // A payload already waiting comes back even with a time-out of 0.
  asio::write(raw, asio::buffer(frame_bytes(bytes_of("ready"))));
  EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(0))), "frame ready");

  // Split across the deadline: nothing, then the whole payload.
  const Bytes wire = frame_bytes(bytes_of("split across the deadline"));
  asio::write(raw, asio::buffer(wire.data(), 5));
  EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(20))), "none");
  asio::write(raw, asio::buffer(wire.data() + 5, wire.size() - 5));
  // A time-out the clock cannot hold waits without limit rather than failing.
  EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(UINT64_MAX))), "frame split across the deadline");

  // The peer closed: nothing, long before the time-out.
  raw.close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(60000))), "none");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// set_key by variant and effective version; the key passed in is wiped on every
// path and a failure leaves the stream as it was.
TEST_F(StreamTest, SetKeyByVariantAndVersion) {
  struct Case {
    int variant;  // 0 Tcp, 1 WebSocket, 2 WebRTC
    std::uint32_t version;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {0, 0, ""},
      {0, 1, ""},
      {0, 2, "unsupported key exchange version 2"},
      {1, 0, ""},
      {1, 1, ""},
      {1, 7, "unsupported key exchange version 7"},
      {2, 0, ""},
      {2, 1, "key exchange version 1 does not apply to WebRTC"},
      {2, 2, "unsupported key exchange version 2"},
  };
  frames_test::Listener listener(io_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant " << c.variant << " version " << c.version);
    std::optional<Stream> s;
    if (c.variant == 0) s.emplace(connect_tcp(listener));
    if (c.variant == 1) s.emplace(qem_common::websocket::WsStream());
    if (c.variant == 2) s.emplace(qem_common::webrtc::WebRTCStream());
    Key key = key_of(1);
    const KeyExchangeTranscript t{cpk_, spk_, 1, c.version};
    auto r = s->set_key(key, true, t);
    EXPECT_TRUE(all_zero(key));
    const std::optional<SealState>* seal = nullptr;
    if (auto* tcp = std::get_if<TcpFrameStream>(&s->transport())) seal = &tcp->seal_state();
    if (auto* ws = std::get_if<qem_common::websocket::WsStream>(&s->transport())) seal = &ws->seal_state();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      if (seal) {
        ASSERT_TRUE(seal->has_value());
        EXPECT_EQ((*seal)->variant(), c.version == 0 ? SealState::Variant::Single : SealState::Variant::Split);
      } else {
        EXPECT_TRUE(std::get<qem_common::webrtc::WebRTCStream>(s->transport()).secured());
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      if (seal) EXPECT_FALSE(seal->has_value());
      else EXPECT_FALSE(std::get<qem_common::webrtc::WebRTCStream>(s->transport()).secured());
    }
  }
  EXPECT_EQ(Stream(qem_common::webrtc::WebRTCStream()).local_addr(),
            Endpoint(asio::ip::make_address("0.0.0.0"), 0));
}

// A failed split keeps the installed state; a second version-0 key replaces the
// first and both counters start again.
TEST_F(StreamTest, FailedSetKeyKeepsStateAndNewKeyRestartsCounters) {
  frames_test::Listener listener(io_);
  Stream stream = connect_tcp(listener);
  auto raw = listener.accept();
  const Endpoint peer_local = raw.local_endpoint();
  TcpFrameStream server(qem_common::tcp::make_tcp_duplex(std::move(raw)), peer_local);
  auto& client = std::get<TcpFrameStream>(stream.transport());

  Key a = key_of(10);
  ASSERT_TRUE(stream.set_key(a, true, KeyExchangeTranscript{cpk_, spk_, 0, 0}).has_value());
  ASSERT_TRUE(run_coro(io_, client.send(bytes_of("one"))).has_value());
  EXPECT_EQ(client.seal_state()->send_counter(), 1u);

  Key bad = key_of(11);
  const Bytes short_key(31, 1);
  auto r = stream.set_key(bad, true, KeyExchangeTranscript{short_key, spk_, 1, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(all_zero(bad));
  ASSERT_TRUE(client.seal_state().has_value());
  EXPECT_EQ(client.seal_state()->send_counter(), 1u) << "the installed state is untouched";

  Key b = key_of(12);
  ASSERT_TRUE(stream.set_key(b, true, KeyExchangeTranscript{cpk_, spk_, 0, 0}).has_value());
  EXPECT_EQ(client.seal_state()->send_counter(), 0u);
  ASSERT_TRUE(run_coro(io_, client.send(bytes_of("two"))).has_value());

  Key sa = key_of(10);
  server.set_seal_state(SealState::single(sa));
  EXPECT_EQ(outcome(run_coro(io_, server.next())), "frame one");
  Key sb = key_of(12);
  server.set_seal_state(SealState::single(sb));
  EXPECT_EQ(outcome(run_coro(io_, server.next())), "frame two") << "key b, counter 1 again";
}

// The independent peer: PyNaCl's secret box, hashlib's BLAKE2b and its own framing,
// on the server side of a real loopback connection.
constexpr const char* kPeer = R"PY(
import sys, socket, struct, hashlib
from nacl.secret import SecretBox
key, cpk, spk, offered, eff = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def derive(d):
    return hashlib.blake2b(b'zxkx-spl' + bytes([d]) + struct.pack('<II', offered, eff) + cpk + spk, key=key, digest_size=32).digest()
send_key, recv_key = (derive(2), derive(1)) if eff == 1 else (key, key)
ls = socket.socket()
ls.bind(('127.0.0.1', 0))
ls.listen(1)
print(ls.getsockname()[1], flush=True)
c, _ = ls.accept()
def read_exact(n):
    out = b''
    while len(out) < n:
        got = c.recv(n - len(out))
        if not got:
            raise EOFError
        out += got
    return out
def read_frame():
    first = read_exact(1)
    head = first + read_exact(first[0] & 3)
    return read_exact(int.from_bytes(head, 'little') >> 2)
def write_frame(p):
    n = len(p)
    h = 0 if n <= 0x3f else 1 if n <= 0x3fff else 2 if n <= 0x3fffff else 3
    c.sendall(((n << 2) | h).to_bytes(h + 1, 'little') + p)
ctr = {'send': 0, 'recv': 0}
def seal(p):
    ctr['send'] += 1
    return SecretBox(send_key).encrypt(p, struct.pack('<Q', ctr['send']) + bytes(16)).ciphertext
def unseal(p):
    ctr['recv'] += 1
    return SecretBox(recv_key).decrypt(p, struct.pack('<Q', ctr['recv']) + bytes(16))
while True:
    try:
        f = read_frame()
    except EOFError:
        break
    msg = unseal(f)
    if msg.startswith(b'echo:'):
        write_frame(seal(b'pong:' + msg[5:]))
    elif msg == b'tamper':
        bad = bytearray(seal(b'bad'))
        bad[-1] ^= 1
        write_frame(bytes(bad))
        write_frame(seal(b'after'))
    elif msg == b'short':
        write_frame(b'x')
print('peer done', ctr['recv'], flush=True)
)PY";

TEST_F(StreamTest, SealingInteroperatesWithIndependentPeer) {
  if (!frames_test::python_has("nacl.secret, hashlib")) GTEST_SKIP() << "/usr/bin/python3 with PyNaCl is not available";
  for (std::uint32_t version : {0u, 1u}) {
    SCOPED_TRACE(version);
    const Key session = key_of(40);
    frames_test::Child peer;
    ASSERT_TRUE(peer.start({frames_test::kPython, "-c", kPeer, frames_test::to_hex(session),
                            frames_test::to_hex(cpk_), frames_test::to_hex(spk_), "2",
                            std::to_string(version)}));
    auto port = peer.read_line();
    ASSERT_TRUE(port.has_value());
    const Endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(*port)));
    auto connected = run_coro(io_, TcpFrameStream::connect(at, std::nullopt, 5000));
    ASSERT_TRUE(connected.has_value());
    Stream stream(std::move(*connected));
    Key key = session;
    ASSERT_TRUE(stream.set_key(key, true, KeyExchangeTranscript{cpk_, spk_, 2, version}).has_value());
    auto& tcp = std::get<TcpFrameStream>(stream.transport());
    auto send = [&](std::string_view text) { return run_coro(io_, tcp.send(bytes_of(text))); };

    // The peer opens our first payload with counter 1 and answers in kind.
    ASSERT_TRUE(send("echo:1").has_value());
    EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(10000))), "frame pong:1");
    ASSERT_TRUE(send("echo:2").has_value());
    EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(10000))), "frame pong:2");

    // A tampered frame fails alone; the next one opens.
    ASSERT_TRUE(send("tamper").has_value());
    auto bad = run_coro(io_, stream.next_timeout(10000));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ErrorKind::Other);
    EXPECT_EQ(bad.error().message, "decryption error");
    EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(10000))), "frame after");

    // A one-byte frame comes unsealed and moves no counter.
    ASSERT_TRUE(send("short").has_value());
    EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(10000))), "frame x");
    EXPECT_EQ(tcp.seal_state()->receive_counter(), 4u);
    ASSERT_TRUE(send("echo:3").has_value());
    EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(10000))), "frame pong:3");

    stream = Stream(qem_common::webrtc::WebRTCStream());  // closes the connection
    auto done = peer.communicate("");
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.out.find("peer done 5"), std::string::npos) << done.out;
  }
}

// ---- abandoned receives ------------------------------------------------------------

// The payload of numbered frame `n`: its number, then filler, so that frames of
// many sizes cross reads and segment boundaries.
Bytes numbered(int n) {
  std::string text = std::to_string(n) + ":";
  text.append(static_cast<std::size_t>((n * 37) % 1500), static_cast<char>('a' + n % 26));
  return bytes_of(text);
}

// A receive that loses a `||` race against a timer gives up its frame: every one of
// a stream of numbered frames still arrives, in order, and on a sealed stream each
// one still opens (a frame taken for a caller that had gone would have moved the
// receive counter and broken every frame after it). Timers of 0 µs race receives
// that find a frame already buffered; longer ones race receives that wait.
TEST_F(StreamTest, ReceivesAbandonedByOrRaceLoseNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kFrames = 3000;
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "unsealed");
    frames_test::Listener listener(io_);
    Stream stream = connect_tcp(listener);
    auto raw = listener.accept();
    Key client_key = key_of(40);
    Key peer_key = key_of(40);
    if (sealed) {
      ASSERT_TRUE(stream.set_key(client_key, true, KeyExchangeTranscript{cpk_, spk_, 0, 0}).has_value());
    }

    // The peer streams the frames from its own thread, in bursts with pauses. Every
    // hundred frames it waits until the receiver has taken all it sent, then pauses,
    // so receives also wait and races are lost however slow the build.
    std::atomic<int> taken{0};
    std::atomic<bool> receiver_done{false};
    std::thread peer([&raw, &peer_key, &taken, &receiver_done, sealed] {
      std::optional<SealState> seal;
      if (sealed) seal.emplace(SealState::single(peer_key));
      std::mt19937 rng(7);
      Bytes burst;
      for (int n = 0; n < kFrames; ++n) {
        const Bytes payload = numbered(n);
        const Bytes wire = frame_bytes(seal ? seal->seal(payload) : payload);
        burst.insert(burst.end(), wire.begin(), wire.end());
        const bool catch_up = n % 100 == 99;
        if (catch_up || rng() % 8 == 0 || n + 1 == kFrames) {
          boost::system::error_code ec;
          asio::write(raw, asio::buffer(burst), ec);
          if (ec) return;
          burst.clear();
          while (catch_up && taken.load() <= n && !receiver_done.load())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          std::this_thread::sleep_for(std::chrono::microseconds(catch_up ? 2000 : rng() % 300));
        }
      }
    });

    struct Tally {
      int received = 0;
      int abandoned = 0;
      std::string failure;
    };
    auto tally = run_coro(io_, [&]() -> asio::awaitable<Tally> {
      Tally t;
      std::mt19937 rng(11);
      const auto ex = co_await asio::this_coro::executor;
      auto progress = std::chrono::steady_clock::now();
      while (t.received < kFrames) {
        asio::steady_timer timer(ex, std::chrono::microseconds(rng() % 4 == 0 ? 0 : rng() % 400));
        auto r = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) {
          ++t.abandoned;
          // A frame taken by a receive that had lost its race never comes.
          if (std::chrono::steady_clock::now() - progress > std::chrono::seconds(10)) {
            t.failure = "no frame " + std::to_string(t.received) + " within 10 s";
            break;
          }
          continue;
        }
        progress = std::chrono::steady_clock::now();
        const Frame& got = std::get<0>(r);
        const Bytes want = numbered(t.received);
        if (!got || !*got || (*got)->to_vector() != want) {
          t.failure = "frame " + std::to_string(t.received) + ": " + outcome(got).substr(0, 40);
          break;
        }
        taken.store(++t.received);
      }
      co_return t;
    }());
    receiver_done.store(true);
    peer.join();
    EXPECT_EQ(tally.failure, "");
    EXPECT_EQ(tally.received, kFrames);
    EXPECT_GT(tally.abandoned, 0) << "no receive lost its race";
  }
}

// The same for a receive whose caller is cancelled outright: the frame whose read
// completed just before the cancellation is not handed to the caller that left
// (it would be dropped with it); the next receive returns it.
TEST_F(StreamTest, CancelledReceiveLeavesItsFrameForTheNext) {
  frames_test::Listener listener(io_);
  Stream stream = connect_tcp(listener);
  auto raw = listener.accept();
  asio::cancellation_signal cancel;
  std::optional<Frame> first;
  asio::co_spawn(io_, stream.next(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Frame f) {
                   first.emplace(std::move(f));
                 }));
  io_.poll();
  ASSERT_FALSE(first.has_value());
  asio::write(raw, asio::buffer(frame_bytes(bytes_of("kept"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  io_.poll_one();  // the reactor sees the bytes; the receive has not run again yet
  cancel.emit(asio::cancellation_type::terminal);
  frames_test::run_until(io_, [&] { return first.has_value(); });
  EXPECT_EQ(outcome(*first), "none");
  EXPECT_EQ(outcome(run_coro(io_, stream.next_timeout(5000))), "frame kept");
}

}  // namespace
