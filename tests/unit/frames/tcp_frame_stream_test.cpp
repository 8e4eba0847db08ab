#include "qem_common/tcp/tcp_frame_stream.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <thread>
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
using qem_common::tcp::Endpoint;
using qem_common::tcp::SealState;
using qem_common::tcp::TcpFrameStream;
using Frame = Result<std::optional<ByteBuffer>>;
using Bytes = std::vector<std::uint8_t>;
using frames_test::run_coro;

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

Bytes frame_bytes(const Bytes& payload) {
  BytesCodec codec;
  ByteBuffer out;
  EXPECT_TRUE(codec.encode(payload, out).has_value());
  return out.to_vector();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What a receive gave, as text, so a table can list expected outcomes.
std::string outcome(const Frame& f) {
  if (!f) return "error: " + f.error().message;
  if (!f->has_value()) return "none";
  return "frame " + std::to_string((*f)->size());
}

class TcpFrameStreamTest : public testing::Test {
 protected:
  // A client stream connected to a raw server socket that the test writes to.
  void connect_pair() {
    auto s = run_coro(io_, TcpFrameStream::connect(listener_.endpoint(), std::nullopt, 5000));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    client_.emplace(std::move(*s));
    server_.emplace(listener_.accept());
  }

  void server_write(const Bytes& b) { asio::write(*server_, asio::buffer(b)); }

  Frame next() { return run_coro(io_, client_->next()); }
  Frame next_within(std::chrono::milliseconds ms) {
    return run_coro(io_, client_->next_until(std::chrono::steady_clock::now() + ms));
  }

  asio::io_context io_;
  frames_test::Listener listener_{io_};
  std::optional<TcpFrameStream> client_;
  std::optional<asio::ip::tcp::socket> server_;
};

TEST_F(TcpFrameStreamTest, FramesOfEverySizeCrossBothWays) {
  connect_pair();
  EXPECT_EQ(client_->local_addr(), server_->remote_endpoint());
  const Endpoint server_local = server_->local_endpoint();
  TcpFrameStream server(qem_common::tcp::make_tcp_duplex(std::move(*server_)), server_local);
  const std::vector<Bytes> payloads = {Bytes{}, pattern(1), pattern(100), pattern(70000),
                                       pattern(3 << 20, 9)};
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.size());
    auto sent = run_coro(io_, client_->send(p));
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    auto got = run_coro(io_, server.next());
    ASSERT_TRUE(got.has_value() && got->has_value()) << outcome(got);
    EXPECT_TRUE(**got == p);
    ASSERT_TRUE(run_coro(io_, server.send(p)).has_value());
    auto back = next();
    ASSERT_TRUE(back.has_value() && back->has_value()) << outcome(back);
    EXPECT_TRUE(**back == p);
  }
}

// How the receive reports what the peer did, step by step: each script is what the
// peer writes (and whether it then closes or resets), and the outcomes of the
// receives that follow.
TEST_F(TcpFrameStreamTest, ReadFlagsFollowWhatThePeerDid) {
  struct Case {
    std::string name;
    std::vector<Bytes> writes;
    enum { Keep, Close, Reset } end;
    std::vector<std::string> outcomes;
  };
  Bytes two = frame_bytes(pattern(10));
  const Bytes second = frame_bytes(pattern(300));
  two.insert(two.end(), second.begin(), second.end());
  const Bytes big = frame_bytes(pattern(1000));
  const std::vector<Case> cases = {
      {"two frames in one write", {two}, Case::Close, {"frame 10", "frame 300", "none", "none"}},
      {"header and payload apart",
       {Bytes(big.begin(), big.begin() + 1), Bytes(big.begin() + 1, big.begin() + 2),
        Bytes(big.begin() + 2, big.end())},
       Case::Keep,
       {"frame 1000"}},
      {"close after a whole frame", {frame_bytes(pattern(5))}, Case::Close, {"frame 5", "none", "none"}},
      {"close inside a frame",
       {Bytes(big.begin(), big.begin() + 500)},
       Case::Close,
       {"error: bytes remaining on stream", "none"}},
      {"close inside a header", {Bytes{0x01}}, Case::Close, {"error: bytes remaining on stream", "none"}},
      {"close at once", {}, Case::Close, {"none", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect_pair();
    for (const auto& w : c.writes) server_write(w);
    if (c.end == Case::Close) server_->close();
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) got.push_back(outcome(next()));
    EXPECT_EQ(got, c.outcomes);
    client_.reset();
    server_.reset();
  }
}

TEST_F(TcpFrameStreamTest, ResetIsAnErrorThenEnd) {
  connect_pair();
  server_write(frame_bytes(pattern(3)));
  server_->set_option(asio::socket_base::linger(true, 0));
  server_->close();  // RST
  EXPECT_EQ(outcome(next()), "frame 3");
  auto err = next();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, ErrorKind::ConnectionReset);
  EXPECT_EQ(outcome(next()), "none");
}

// A receive that times out in the middle of a frame keeps what it read; the next
// receive returns the frame whole.
TEST_F(TcpFrameStreamTest, FrameSplitAcrossDeadlineComesWholeNextTime) {
  connect_pair();
  const Bytes wire = frame_bytes(pattern(20000, 4));
  server_write(Bytes(wire.begin(), wire.begin() + 7000));
  EXPECT_EQ(outcome(next_within(std::chrono::milliseconds(30))), "none");
  // Nothing more arrives: a second timed receive waits on the read still pending.
  EXPECT_EQ(outcome(next_within(std::chrono::milliseconds(10))), "none");
  server_write(Bytes(wire.begin() + 7000, wire.end()));
  auto f = next_within(std::chrono::seconds(10));
  ASSERT_TRUE(f.has_value() && f->has_value()) << outcome(f);
  EXPECT_TRUE(**f == pattern(20000, 4));
}

// Bytes that already arrived are taken even when the deadline has passed.
TEST_F(TcpFrameStreamTest, ReadyFrameWinsOverPassedDeadline) {
  connect_pair();
  server_write(frame_bytes(pattern(64)));
  server_write(frame_bytes(pattern(65)));
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(outcome(run_coro(io_, client_->next_until(past))), "frame 64");
  EXPECT_EQ(outcome(run_coro(io_, client_->next_until(past))), "frame 65");
  EXPECT_EQ(outcome(run_coro(io_, client_->next_until(past))), "none");
}

// The same when a read is already in progress (left by an earlier receive that
// timed out) and the frame reaches the socket while nothing runs the stream.
TEST_F(TcpFrameStreamTest, ReadyFrameWinsOverPassedDeadlineWithReadInProgress) {
  connect_pair();
  EXPECT_EQ(outcome(next_within(std::chrono::milliseconds(5))), "none");
  server_write(frame_bytes(pattern(300)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(outcome(run_coro(io_, client_->next_until(past))), "frame 300");
  EXPECT_EQ(outcome(run_coro(io_, client_->next_until(past))), "none");
}

// A stream moved or dropped while its read is pending stays sound.
TEST_F(TcpFrameStreamTest, MoveAndDropWithReadPending) {
  connect_pair();
  EXPECT_EQ(outcome(next_within(std::chrono::milliseconds(5))), "none");
  TcpFrameStream moved = std::move(*client_);
  client_.reset();
  server_write(frame_bytes(pattern(9)));
  EXPECT_EQ(outcome(run_coro(io_, moved.next())), "frame 9");
  EXPECT_EQ(outcome(run_coro(io_, moved.next_until(std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(5)))),
            "none");
  { TcpFrameStream gone = std::move(moved); }
  io_.restart();
  io_.poll();  // the pending read ends with the closed socket
}

TEST_F(TcpFrameStreamTest, SendTimeoutGivesDeadlineElapsed) {
  connect_pair();
  client_->set_send_timeout(50);
  // The peer never reads: the kernel buffers fill and the send cannot finish.
  const Bytes huge(64 << 20, 0x42);
  auto r = run_coro(io_, client_->send(huge));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
}

// A send that times out part-way leaves the unsent rest of its frame with the
// stream, not with the caller's bytes (gone once the send returns): the next send
// finishes that frame first, and the peer reads both frames whole.
TEST_F(TcpFrameStreamTest, TimedOutSendKeepsTheRestOfItsFrameForTheNextSend) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    connect_pair();
    if (sealed) {
      std::array<std::uint8_t, 32> k1{}, k2{};
      client_->set_seal_state(SealState::single(k1));
      (void)k2;
    }
    client_->set_send_timeout(50);
    const Bytes first = pattern(16 << 20, 5);
    const Bytes second = pattern(3000, 9);
    {
      auto doomed = std::make_unique<Bytes>(first);
      auto r = run_coro(io_, client_->send(*doomed));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "deadline has elapsed");
      std::fill(doomed->begin(), doomed->end(), 0xEE);
    }
    client_->set_send_timeout(0);
    const std::size_t sealed_extra = sealed ? qem_common::tcp::kSealOverhead : 0;
    Bytes expected_first(first.size() + sealed_extra);
    Bytes expected_second(second.size() + sealed_extra);
    const std::size_t total = frame_bytes(expected_first).size() + frame_bytes(expected_second).size();
    Bytes got(total);
    // Bounded: a frame cut short would otherwise leave the reader waiting for ever.
    const timeval limit{10, 0};
    ASSERT_EQ(::setsockopt(server_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::thread reader([&] {
      for (std::size_t at = 0; at < got.size();) {
        const ssize_t n = ::recv(server_->native_handle(), got.data() + at, got.size() - at, 0);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
    auto r = run_coro(io_, client_->send(second));
    reader.join();
    ASSERT_TRUE(r.has_value()) << r.error().message;

    // The peer's view, decoded (and opened) as a stream of the same kind would.
    BytesCodec codec;
    ByteBuffer wire(std::span<const std::uint8_t>(got.data(), got.size()));
    std::array<std::uint8_t, 32> k{};
    SealState opener = SealState::single(k);
    std::vector<Bytes> frames;
    while (auto f = codec.decode(wire)) {
      if (!f->has_value()) break;
      if (sealed) {
        ASSERT_TRUE(opener.open(**f).has_value());
      }
      frames.push_back((*f)->to_vector());
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0] == first);
    EXPECT_TRUE(frames[1] == second);
    client_.reset();
    server_.reset();
  }
}

// A payload whose sealed form would not fit in a frame is refused before it is
// sealed, so the counters of the two sides stay in step and the stream goes on.
TEST_F(TcpFrameStreamTest, OversizedSealedPayloadLeavesCountersInStep) {
  connect_pair();
  const Endpoint server_local = server_->local_endpoint();
  TcpFrameStream server(qem_common::tcp::make_tcp_duplex(std::move(*server_)), server_local);
  std::array<std::uint8_t, 32> k1{}, k2{};
  k1.fill(7);
  k2.fill(7);
  client_->set_seal_state(SealState::single(k1));
  server.set_seal_state(SealState::single(k2));

  // Untouched anonymous memory: one byte short of the limit once the tag is added.
  const std::size_t n = 0x3FFFFFFF - 16 + 1;
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = run_coro(io_, client_->send(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n)));
  munmap(p, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(client_->seal_state()->send_counter(), 0u);

  ASSERT_TRUE(run_coro(io_, client_->send(bytes_of("still in step"))).has_value());
  auto f = run_coro(io_, server.next());
  ASSERT_TRUE(f.has_value() && f->has_value()) << outcome(f);
  EXPECT_EQ((*f)->view(), "still in step");
}

// A transport that accepts nothing.
class StuckWriter final : public qem_common::tcp::DuplexStream {
 public:
  explicit StuckWriter(asio::io_context& io) : io_(io) {}
  asio::any_io_executor get_executor() override { return io_.get_executor(); }
  asio::awaitable<qem_common::tcp::IoResult> read_some(asio::mutable_buffer) override {
    co_return qem_common::tcp::IoResult{asio::error::eof, 0};
  }
  asio::awaitable<qem_common::tcp::IoResult> write_some(asio::const_buffer) override {
    co_return qem_common::tcp::IoResult{{}, 0};
  }
  asio::awaitable<boost::system::error_code> shutdown() override { co_return boost::system::error_code{}; }
  Endpoint local_endpoint(boost::system::error_code&) const override { return {}; }
  void close() override {}

 private:
  asio::io_context& io_;
};

// A transport whose first write fails and whose later writes wait for a readiness
// that never comes, as a socket does once the reactor has consumed its hang-up.
class FailingThenHangingWriter final : public qem_common::tcp::DuplexStream {
 public:
  explicit FailingThenHangingWriter(asio::io_context& io) : io_(io) {}
  asio::any_io_executor get_executor() override { return io_.get_executor(); }
  asio::awaitable<qem_common::tcp::IoResult> read_some(asio::mutable_buffer) override {
    co_return qem_common::tcp::IoResult{asio::error::eof, 0};
  }
  asio::awaitable<qem_common::tcp::IoResult> write_some(asio::const_buffer b) override {
    if (writes_++ == 0) co_return qem_common::tcp::IoResult{asio::error::connection_reset, 0};
    asio::steady_timer never(io_, std::chrono::seconds(5));
    co_await never.async_wait(asio::use_awaitable);
    co_return qem_common::tcp::IoResult{{}, b.size()};
  }
  asio::awaitable<boost::system::error_code> shutdown() override { co_return boost::system::error_code{}; }
  Endpoint local_endpoint(boost::system::error_code&) const override { return {}; }
  void close() override {}
  int writes() const { return writes_; }

 private:
  asio::io_context& io_;
  int writes_ = 0;
};

// After a failed send the stream is broken: later sends fail at once with the same
// error and never touch the transport again.
TEST_F(TcpFrameStreamTest, FailedSendLeavesTheStreamBroken) {
  auto owned = std::make_unique<FailingThenHangingWriter>(io_);
  auto* transport = owned.get();
  TcpFrameStream s(std::move(owned), Endpoint{});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_coro(io_, s.send(bytes_of("x")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionReset);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_EQ(transport->writes(), 1);
}

TEST_F(TcpFrameStreamTest, TransportTakingNoBytesIsWriteZero) {
  TcpFrameStream s(std::make_unique<StuckWriter>(io_), Endpoint{});
  auto r = run_coro(io_, s.send(bytes_of("x")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::WriteZero);
  EXPECT_EQ(r.error().message, "failed to write frame to transport");
}

TEST_F(TcpFrameStreamTest, ConnectFailuresAreReported) {
  // A port nobody listens on.
  Endpoint closed;
  {
    frames_test::Listener l(io_);
    closed = l.endpoint();
  }
  auto r = run_coro(io_, TcpFrameStream::connect(closed, std::nullopt, 2000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to connect to 127.0.0.1:" + std::to_string(closed.port()));

  r = run_coro(io_, TcpFrameStream::connect(std::string("[::1]:") + std::to_string(closed.port()),
                                            std::nullopt, 2000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to connect to [::1]:" + std::to_string(closed.port()));

  // A name the resolver refuses is its error, not "Failed to connect to".
  r = run_coro(io_, TcpFrameStream::connect(std::string("no-such-host.invalid:80"), std::nullopt, 2000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("Failed to connect to"), std::string::npos) << r.error().message;
}

// A name resolving to several addresses: those that do not answer are passed over
// (this listener has IPv4 only, the name may also give ::1 first).
TEST_F(TcpFrameStreamTest, HostNameTriesEachAddressInTurn) {
  auto r = run_coro(io_, TcpFrameStream::connect("localhost:" + std::to_string(listener_.endpoint().port()),
                                                 std::nullopt, 5000));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->local_addr().address().is_v4());
  EXPECT_EQ(listener_.accept().remote_endpoint(), r->local_addr());
}

// A second connection leaves from the address and port of a first that is still
// open (to another server port), as address and port reuse allow.
TEST_F(TcpFrameStreamTest, SecondConnectionReusesLocalAddress) {
  frames_test::Listener other(io_);
  auto first = run_coro(io_, TcpFrameStream::connect(listener_.endpoint(), std::nullopt, 5000));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto a = listener_.accept();
  auto second = run_coro(io_, TcpFrameStream::connect(other.endpoint(), first->local_addr(), 5000));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  auto b = other.accept();
  EXPECT_EQ(second->local_addr(), first->local_addr());
  EXPECT_EQ(b.remote_endpoint(), first->local_addr());
  EXPECT_EQ(a.remote_endpoint(), first->local_addr());
}

TEST_F(TcpFrameStreamTest, NewSocketIsNonBlockingCloseOnExecReusableAndBound) {
  for (const char* addr : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(addr);
    auto s = qem_common::tcp::new_socket(io_.get_executor(), Endpoint(asio::ip::make_address(addr), 0));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    const int fd = s->native_handle();
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    for (int opt : {SO_REUSEPORT, SO_REUSEADDR}) {
      int v = 0;
      socklen_t len = sizeof v;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &v, &len), 0);
      EXPECT_EQ(v, 1);
    }
    EXPECT_NE(s->local_endpoint().port(), 0) << "bound before connect";
  }
  // Binding to an address this host does not have fails with the system's error.
  auto bad = qem_common::tcp::new_socket(io_.get_executor(), Endpoint(asio::ip::make_address("192.0.2.1"), 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message.empty());
}

TEST(DeadlineTest, OverflowSaturatesThirtyYearsAhead) {
  const auto now = std::chrono::steady_clock::now();
  for (std::uint64_t ms : {std::uint64_t{0xFFFFFFFFFFFFFFFF}, std::uint64_t{1} << 62,
                           std::uint64_t{9223372036854775807ull}}) {
    const auto d = qem_common::tcp::deadline_after_ms(ms);
    const auto ahead = std::chrono::duration_cast<std::chrono::hours>(d - now).count();
    EXPECT_GE(ahead, 24 * 365 * 30 - 1);
    EXPECT_LE(ahead, 24 * 365 * 30 + 1);
  }
  const auto d = qem_common::tcp::deadline_after_ms(1500);
  EXPECT_NEAR(std::chrono::duration<double>(d - now).count(), 1.5, 0.5);
}

}  // namespace
