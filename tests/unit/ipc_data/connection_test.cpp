/*
 * Checks a message connection over local sockets: one message per frame, JSON inside, and defined
 * results for bad frames, timeouts and closed peers. In the fixture, one end of a socket pair
 * belongs to the connection and the other stays a plain socket, so a test can write broken bytes
 * or close at a chosen point. Coroutines run to completion on the test's own thread through run,
 * and the plain end is used with blocking calls before, after or from a second thread. A receive
 * has three outcomes: an error, a frame that gave no message, or a message.
 */
#include "libzandorix/ipc/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>

#include "child_runner.hpp"
#include "qem_common/bytes_codec.hpp"


namespace {

namespace asio = boost::asio;
using libzandorix::ipc::Connection;
using libzandorix::ipc::Data;
using Socket = asio::local::stream_protocol::socket;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  // An io_context stays stopped once run has returned, so a second task on the same one would not
  // start without this.
  io.restart();
  io.run();
  // get also rethrows what the coroutine threw, so a failure inside it reaches the test.
  return f.get();
}

// Writes raw frames (payloads framed by the codec) to the far end of the pair.
void write_frames(Socket& raw, const std::vector<std::string>& payloads) {
  // All payloads go out in a single write, so the receiver may find several frames in one read and
  // has to split them itself.
  ByteBuffer out;
  BytesCodec codec;
  for (const auto& p : payloads)
    ASSERT_TRUE(codec.encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()),
        out));
  asio::write(raw, asio::buffer(out.data(), out.size()));
}

// Reads frames off the far end, keeping bytes read past a frame for the next one.
struct RawReader {
  ByteBuffer in{64};
  BytesCodec codec;
  std::string next(Socket& raw);
};
std::string RawReader::next(Socket& raw) {
  // A frame may need several reads, and one read may bring more than a frame; the surplus stays in
  // the buffer for the next call. read_some blocks until something arrives and throws at end of
  // stream.
  for (;;) {
    auto f = codec.decode(in);
    if (f && *f) return std::string((*f)->view());
    in.reserve(4096);
    auto spare = in.spare();
    std::size_t n = raw.read_some(asio::buffer(spare.data(), spare.size()));
    in.commit(n);
  }
}
// Bytes read past the frame are lost with the temporary reader, so this suits a single expected
// frame. For more, keep one RawReader.
std::string read_frame(Socket& raw) { return RawReader().next(raw); }

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : mine(io), theirs(io) {
    Socket a(io);
    asio::local::connect_pair(a, theirs);
    conn.emplace(std::move(a));
  }
  // Declared first so that it is destroyed last: the sockets and the connection need it until they
  // are gone.
  asio::io_context io;
  Socket mine;
  Socket theirs;
  std::optional<Connection> conn;
};

TEST_F(ConnectionTest, MessagesTravelOnePerFrameInBothDirections) {
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Connection left(std::move(a)), right(std::move(b));
  // The payloads differ on purpose: none, a negative number, 20000 characters, raw bytes. All are
  // sent before the first is read, by one coroutine, so together they must fit in the socket's
  // buffers or the send would wait for good.
  std::vector<Data> messages = {Data::Close{},
                                Data::ClickTime{-5},
                                Data::SystemInfo{},
                                Data::Theme{std::string(20000, 'x')},
                                Data::RawMessage{{1, 2, 255}},
                                Data::SyncConfig{}};
  // The closure is a temporary that lives until run returns. The coroutine uses its captures, so
  // the awaitable must not be kept beyond this statement.
  auto results = run(io, [&]() -> asio::awaitable<std::vector<Data>> {
    for (const auto& m : messages) {
      auto sent = co_await left.send(m);
      EXPECT_TRUE(sent.has_value());
    }
    std::vector<Data> got;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto r = co_await right.next();
      EXPECT_TRUE(r.has_value() && r->has_value());
      if (r && *r) got.push_back(std::move(**r));
    }
    auto back = co_await right.send(Data::Test{});
    EXPECT_TRUE(back.has_value());
    auto r = co_await left.next();
    EXPECT_TRUE(r && *r && (*r)->is<Data::Test>());
    co_return got;
  }());
  EXPECT_EQ(results, messages);
}

TEST_F(ConnectionTest, FramesOnTheWireAreTheCompactJson) {
  run(io, [&]() -> asio::awaitable<void> {
    Data message = Data::ClickTime{-5};
    auto sent = co_await conn->send(message);
    EXPECT_TRUE(sent.has_value());
  }());
  EXPECT_EQ(read_frame(theirs), R"({"t":"ClickTime","c":-5})");
}

TEST_F(ConnectionTest, UndecodableFramesGiveNothingAndTheConnectionGoesOn) {
  // In order: empty, invalid UTF-8, blanks, text after the object, a tag in the wrong case, an
  // array, a trailing NUL, and one good message. The explicit length 14 keeps the NUL, as the JSON
  // itself is 13 characters.
  write_frames(theirs, {"", "\xff\xfe", "  \n", "{\"t\":\"Close\"} x", "{\"t\":\"close\"}",
                        "[\"Close\"]", std::string("{\"t\":\"Close\"}\0", 14), "{\"t\":\"Test\"}"});
  auto got = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Exactly one receive per frame: the far end stays open, so a ninth would wait without end.
    for (int i = 0; i < 8; ++i) {
      auto r = co_await conn->next();
      EXPECT_TRUE(r.has_value());
      out.push_back(!r ? "error" : (*r ? std::string((*r)->name()) : "nothing"));
    }
    co_return out;
  }());
  std::vector<std::string> expect(7, "nothing");
  expect.push_back("Test");
  EXPECT_EQ(got, expect);
}

TEST_F(ConnectionTest, EndOfStreamIsResetByThePeerForEveryLaterCall) {
  // What was written before the close can still be read, so Close arrives first and the reset
  // shows only afterwards.
  write_frames(theirs, {"{\"t\":\"Close\"}"});
  theirs.close();
  auto got = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await conn->next();
      out.push_back(r ? (*r ? std::string((*r)->name()) : "nothing") : r.error().message);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"Close", "reset by the peer", "reset by the peer"}));
}

TEST_F(ConnectionTest, CloseInsideAFrameIsBytesRemainingThenReset) {
  for (std::size_t cut : {1u, 3u}) {  // inside the header's payload, and inside the payload
    asio::io_context local_io;
    Socket a(local_io), b(local_io);
    asio::local::connect_pair(a, b);
    Connection c(std::move(a));
    ByteBuffer out;
    BytesCodec codec;
    std::string payload = "{\"t\":\"Deployed\"}";
    ASSERT_TRUE(
        codec.encode(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                     out));
    // Sends everything but the payload, plus cut - 1 bytes of it. The payload is 16 bytes long, so
    // cut 1 sends the header alone and cut 3 the header and 2 bytes.
    asio::write(b, asio::buffer(out.data(), out.size() - payload.size() + cut - 1));
    b.close();
    auto got = run(local_io, [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> msgs;
      // The second receive shows that the broken frame is reported once and that later calls see a
      // plain closed connection.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await c.next();
        msgs.push_back(r ? "message" : r.error().message);
      }
      co_return msgs;
    }());
    // With only the header sent the decoder has already taken it: bytes were pending.
    EXPECT_EQ(got, (std::vector<std::string>{"bytes remaining on stream", "reset by the peer"}));
  }
}

TEST_F(ConnectionTest, TimedOutReceiveKeepsThePartialFrame) {
  ByteBuffer out;
  BytesCodec codec;
  std::string payload = "{\"t\":\"UrlLink\",\"c\":\"zandorix://x\"}";
  ASSERT_TRUE(
      codec.encode(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                   out));
  // Too little for a whole frame, so the receive below has to time out with these 10 bytes already
  // taken from the socket.
  asio::write(theirs, asio::buffer(out.data(), 10));
  auto first = run(io, conn->next_timeout(20));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, qem_common::ErrorKind::TimedOut);
  EXPECT_EQ(first.error().message, "deadline has elapsed");
  // The rest follows without a new header. Had the timeout dropped the first 10 bytes, decoding
  // would now start in the middle of a frame.
  asio::write(theirs, asio::buffer(out.data() + 10, out.size() - 10));
  auto second = run(io, conn->next_timeout(5000));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(std::get<Data::UrlLink>((*second)->value).value, "zandorix://x");
  // A frame that is already complete is returned even with no time to wait.
  write_frames(theirs, {"{\"t\":\"Empty\"}"});
  auto third = run(io, conn->next_timeout(1000));
  ASSERT_TRUE(third && *third);
  EXPECT_TRUE((*third)->is<Data::Empty>());
}

TEST_F(ConnectionTest, AbandonedSendStillDeliversItsFrameWholeAndInOrder) {
  // A small socket buffer makes a large frame wait for the reader.
  int size = 4096;
  ASSERT_EQ(::setsockopt(conn->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size),
            0);
  Data big = Data::RawMessage{std::vector<std::uint8_t>(1 << 20, 7)};
  auto abandoned = run(io, [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(20));
    // The first operation to finish cancels the other, and index 1 means that the timer won. The
    // send is thus dropped with part of its frame possibly on the wire already.
    auto r = co_await (conn->send(big) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  ASSERT_TRUE(abandoned);  // the send did not finish: the reader had not read yet
  // The reader now reads both frames while the next send completes the first.
  std::promise<std::vector<std::string>> frames;
  // Reading has to happen on another thread, because the send below fills the small buffer and
  // blocks this one inside run. One RawReader serves both frames, since its last read for the
  // first may already hold the start of the second.
  std::thread reader([&] {
    std::vector<std::string> got;
    RawReader r;
    got.push_back(r.next(theirs));
    got.push_back(r.next(theirs));
    frames.set_value(std::move(got));
  });
  auto sent = run(io, conn->send(Data::Close{}));
  EXPECT_TRUE(sent.has_value());
  reader.join();
  auto got = frames.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  auto first = libzandorix::ipc::decode_message(got[0]);
  ASSERT_TRUE(first.has_value());
  // Comparing the whole message shows that no byte of the dropped send was lost, repeated or mixed
  // with the Close frame.
  EXPECT_TRUE(*first == big);
  EXPECT_EQ(got[1], R"({"t":"Close"})");
}

TEST_F(ConnectionTest, SendToAClosedPeerIsAnError) {
  // With the peer gone, a write can raise SIGPIPE, whose default action ends the process. It is
  // ignored before the send, so that the failure comes back as a result.
  theirs.close();
  ::signal(SIGPIPE, SIG_IGN);
  auto r = run(io, conn->send(Data::Close{}));
  EXPECT_FALSE(r.has_value());
}

// A real peer in another process, writing frames in small pieces.
TEST(ConnectionPeerTest, PythonPeerWithAwkwardFrames) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char dir_template[] = "/tmp/ipc_data_peer_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::filesystem::path dir(dir_template);
  std::string path = (dir / "ipc").string();
  asio::io_context io;
  // Binds and listens before the peer is started, so the child finds the socket as soon as it
  // connects.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));

  std::string script = std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/ipc_data/ipc_peer.py";
  test_support::Child peer;
  ASSERT_TRUE(peer.start({test_support::kPython, script, path}, "ipc_peer.py"));

  auto got = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    Connection c(co_await acceptor.async_accept(asio::use_awaitable));
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
      // A peer that stalls becomes an error entry after 20 s, which then shows in the comparison,
      // instead of a hanging test.
      auto r = co_await c.next_timeout(20000);
      if (!r) {
        out.push_back("error: " + r.error().message);
        break;
      }
      if (!*r) {
        out.push_back("nothing");
        continue;
      }
      std::string desc(std::string((*r)->name()));
      if ((*r)->is<Data::Theme>()) desc += "=" + (*r)->get<Data::Theme>().value;
      if ((*r)->is<Data::ClickTime>())
        desc += "=" + std::to_string((*r)->get<Data::ClickTime>().value);
      if ((*r)->is<Data::Language>()) desc += "=" + (*r)->get<Data::Language>().value;
      out.push_back(desc);
    }
    // A named message: g++ 12 destroys a temporary twice when it is made inside a
    // co_await expression.
    Data reply = Data::SystemInfo{std::string("done")};
    auto sent = co_await c.send(reply);
    EXPECT_TRUE(sent.has_value());
    co_return out;
  }());
  const auto done = peer.communicate();
  std::filesystem::remove_all(dir);
  // The four bytes after Language are two accented letters in UTF-8 and must come through
  // unchanged.
  EXPECT_EQ(
      got, (std::vector<std::string>{"nothing", "nothing", "nothing", "Theme=hello", "ClickTime=-5",
                                     "nothing", "Language=\xC3\xA9\xC3\xA9", "Test"}));
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
