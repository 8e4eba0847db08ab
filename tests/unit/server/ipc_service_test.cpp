/*
 * Drives the per-connection task and the client-side queries of the IPC layer over real Unix
 * sockets, with client and server as coroutines on one single-threaded io_context. The serving
 * tests join two sockets directly, hand one end to serve_connection or handle, and judge the
 * replies and log lines seen from the other. The main-channel tests bind a scripted server at a
 * path derived from a per-process application name, then check what the client call returns and
 * what it leaves in Config2. Config2 is shared by the whole process, so expectations are read from
 * it or set just before use. Each run ends only when both coroutines have finished or are stopped.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "libzandorix/ipc/client.hpp"
#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/fs.hpp"
#include "libzandorix/ipc/server/handler.hpp"
#include "libzandorix/ipc/server/service.hpp"
#include "qem_common/bytes_codec.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"
#include "server_test_util.hpp"

namespace {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;
using libzandorix::ipc::Connection;
using libzandorix::ipc::Data;
using server_test::TempDir;

// Writes raw frames on the peer side of a connection: the tests need frames that
// are not messages.
asio::awaitable<void> write_raw_frame(stream_protocol::socket& socket, std::string_view body) {
  qem_common::bytes_codec::BytesCodec codec;
  qem_common::bytes_codec::ByteBuffer out;
  (void)codec.encode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, out);
  // The tuple form turns a failed write into an ignored value instead of an exception, so a test
  // may go on writing after the service has dropped the connection. The buffer lives in the
  // coroutine frame and stays valid until the write completes.
  co_await asio::async_write(socket, asio::buffer(out.data(), out.size()),
                             asio::as_tuple(asio::use_awaitable));
}

// One served connection on a socket pair: the task under test on one end, the
// test's peer on the other, both on one runtime.
class ServeConnectionTest : public ::testing::Test {
 protected:
  // Runs the connection task for `postfix` and `peer` to completion; the peer
  // gets the raw socket and returns what it observed.
  std::vector<std::string> serve(
      std::string postfix,
      std::function<asio::awaitable<std::vector<std::string>>(stream_protocol::socket&)> peer) {
    asio::io_context io(1);
    stream_protocol::socket ours(io), theirs(io);
    // Both ends belong to this process, so no path or accept is involved and the peer uid the
    // service sees is our own.
    asio::local::connect_pair(ours, theirs);
    bool task_ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A named value, never a temporary, inside co_await: g++ 12 may destroy a
          // temporary of a co_await expression twice. Keep it even where it looks redundant.
          Connection connection(std::move(ours));
          // The task owns its end from here on. When it finishes, that end closes, which is how
          // the peer comes to read "<end>".
          co_await libzandorix::ipc::serve_connection(std::move(connection), postfix);
          task_ended = true;
        },
        asio::detached);
    std::vector<std::string> seen;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { seen = co_await peer(theirs); }, asio::detached);
    // Returns only once neither coroutine has work left, so a scenario must let both sides finish:
    // either the service ends the connection, or the peer shuts down its sending side.
    io.run();
    EXPECT_TRUE(task_ended);
    return seen;
  }

  // The peer's view of replies: each frame's text, or "<end>" at end of stream.
  static asio::awaitable<std::vector<std::string>> send_and_collect(stream_protocol::socket& socket,
                                                                    std::vector<std::string> frames,
                                                                    bool close_after) {
    // All frames go out before any reply is read. This works because they are few and small;
    // replies wait in the socket buffer meanwhile.
    for (const auto& f : frames) co_await write_raw_frame(socket, f);
    // Only the sending half closes: the service reads end of stream, yet its replies can still be
    // collected. It has to come before the socket is moved into the reader. Without it, the
    // service must end the connection by itself or the loop below would never see the end.
    if (close_after) socket.shutdown(stream_protocol::socket::shutdown_send);
    std::vector<std::string> seen;
    Connection reader(std::move(socket));
    for (;;) {
      // Two layers come back: the outer one is empty when the stream is over, the inner one when a
      // frame arrived but did not decode.
      auto next = co_await reader.next();
      if (!next) {
        seen.push_back("<end>");
        break;
      }
      seen.push_back(*next ? std::string((*next)->name()) : "<undecodable>");
    }
    co_return seen;
  }

  qem_common::log::Capture log_;
};

// Of four frames the first two are answered, which also shows that a missing "c" and a null one
// are both accepted. Options is refused and ends the connection, so the fourth frame gets no reply
// although it is a valid sync.
TEST_F(ServeConnectionTest, ProtectedChannel_ServesSyncsInOrderThenEndsOnAnotherVariant) {
  auto seen = serve("_service", [](stream_protocol::socket& s) {
    return send_and_collect(s,
                            {R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})",
                             R"({"t":"Options","c":null})", R"({"t":"SyncConfig"})"},
                            false);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"SyncConfig", "SyncConfig", "<end>"}));
  EXPECT_TRUE(
      log_.contains("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                    "data_kind=Discriminant(11), peer_uid=Some(" +
                    std::to_string(::geteuid()) + ")"));
}

// The valid request behind the broken one must stay unanswered: on this channel a frame that does
// not decode ends the connection instead of being skipped.
TEST_F(ServeConnectionTest, ProtectedChannel_UndecodableFrameEndsSilently) {
  auto seen = serve("_service", [](stream_protocol::socket& s) {
    return send_and_collect(s, {"{not json", R"({"t":"SyncConfig"})"}, false);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"<end>"}));
  // The log need not be empty; records whose level compares above Warn are allowed.
  for (const auto& r : log_.records()) {
    EXPECT_GT(r.level, qem_common::log::Level::Warn) << r.message;
  }
}

TEST_F(ServeConnectionTest, UinputChannelIsNotTheSyncGate) {
  // Only "_service" itself gates messages; other variants reach the handler.
  auto seen = serve("_uinput_1", [](stream_protocol::socket& s) {
    // The peer has to shut down here, since neither message makes the service end this connection.
    return send_and_collect(s, {R"({"t":"Options","c":null})", R"({"t":"SyncConfig"})"}, true);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Options", "SyncConfig", "<end>"}));
  EXPECT_FALSE(log_.contains("Rejected non-sync data"));
}

// Contrast with the protected channel: invalid bytes and broken JSON are both passed over, and the
// third frame still gets its reply. The close that follows is the peer's own, hence the logged
// reason.
TEST_F(ServeConnectionTest, OrdinaryChannel_SkipsUndecodableFramesAndLogsTheClose) {
  auto seen = serve("_x", [](stream_protocol::socket& s) {
    return send_and_collect(s, {"\xff\xfe", "{not json", R"({"t":"SyncConfig"})"}, true);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"SyncConfig", "<end>"}));
  EXPECT_TRUE(log_.contains("ipc '_x' connection closed: reset by the peer"));
}

TEST_F(ServeConnectionTest, SyncRead_AnswersWithTheStoredRecords) {
  auto seen = serve("_service",
                    [](stream_protocol::socket& s) -> asio::awaitable<std::vector<std::string>> {
                      // Works on the raw socket because send_and_collect keeps only the names of
                      // replies, and this test needs the content.
                      co_await write_raw_frame(s, R"({"t":"SyncConfig"})");
                      s.shutdown(stream_protocol::socket::shutdown_send);
                      Connection reader(std::move(s));
                      auto reply = co_await reader.next();
                      std::vector<std::string> out;
                      if (reply && *reply && (*reply)->is<Data::SyncConfig>()) {
                        auto& content = (*reply)->get<Data::SyncConfig>().value;
                        // The records travel as a pair whose second half is the Config2 record.
                        // With no usable reply the vector stays empty, which the size check in the
                        // test catches before indexing.
                        out.push_back(content ? content->second.rendezvous_server : "<none>");
                      }
                      co_return out;
                    });
  ASSERT_EQ(seen.size(), 1u);
  // Compared with the live store rather than a literal, so the test holds whatever an earlier test
  // has written there.
  EXPECT_EQ(seen[0], qem_common::config::Config2::get().rendezvous_server);
}

TEST_F(ServeConnectionTest, SyncWrite_ReplacesConfig2AndRepliesWithoutContent) {
  // Straight into the handler: the records' JSON form is not needed here.
  asio::io_context io(1);
  stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  libzandorix::ipc::Config2 record;
  record.rendezvous_server = "rs.sync.example:21116";
  record.options = {{"sync-test-option", "on"}};
  std::optional<Data> reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Connection connection(std::move(ours));
        Data sync = Data::SyncConfig{libzandorix::ipc::ConfigRecords{{}, record}};
        // The reply is sent before anyone reads it; it is small enough to wait in the socket
        // buffer, so one coroutine can play both sides in turn.
        co_await libzandorix::ipc::handle(std::move(sync), connection);
        Connection reader(std::move(theirs));
        auto next = co_await reader.next();
        if (next && *next) reply = std::move(**next);
      },
      asio::detached);
  io.run();
  // Stops the test before the dereference below when no decodable reply came back.
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Data(Data::SyncConfig{}));
  const auto stored = qem_common::config::Config2::get();
  EXPECT_EQ(stored.rendezvous_server, "rs.sync.example:21116");
  EXPECT_EQ(qem_common::config::Config2::get_option("sync-test-option"), "on");
}

// A stand-in for another process's main IPC server: answers each request with
// `answer(request)`, or stays silent when that gives nothing.
class FakeMainIpc {
 public:
  // The acceptor binds and listens during construction, so a client can connect before run()
  // reaches its accept. The path must not exist yet, or the bind fails. The coroutine keeps using
  // this object, which therefore must stay in place and outlive the run.
  FakeMainIpc(asio::io_context& io, const std::string& path,
              std::function<std::optional<Data>(const Data&)> answer)
      : acceptor_(io, stream_protocol::endpoint(path)), answer_(std::move(answer)) {
    asio::co_spawn(io, run(), asio::detached);
  }
  // Closing the acceptor cancels a pending accept, and closing the live sockets fails a pending
  // read. Either way run() leaves its wait and the io_context runs out of work.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto* c : live_) c->socket().close(ignored);
  }
  int requests = 0;

 private:
  // Takes a single connection and serves it until the stream ends or a frame does not decode. A
  // cancelled accept, as when no client ever came, just ends the coroutine.
  asio::awaitable<void> run() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Connection connection(std::move(socket));
    live_.push_back(&connection);
    for (;;) {
      auto next = co_await connection.next();
      if (!next || !*next) break;
      ++requests;
      if (auto reply = answer_(**next)) {
        const Data out = std::move(*reply);
        co_await connection.send(out);
      }
    }
    // The pointer refers to the connection local to this coroutine, so it must be gone before that
    // object is destroyed and stop() could reach it.
    live_.clear();
  }
  stream_protocol::acceptor acceptor_;
  std::function<std::optional<Data>(const Data&)> answer_;
  std::vector<Connection*> live_;
};

// Gives this process an application name of its own, so that its main IPC path
// and its configuration files are private to the test.
class MainIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qem_common::config::set_app_name("ZsrvTest" + std::to_string(::getpid()));
    path_ = qem_common::config::paths::ipc_path("");
    // Binding a Unix socket does not create missing directories, so the parent is made here.
    const std::string dir = path_.substr(0, path_.rfind('/'));
    std::filesystem::create_directories(dir);
    std::filesystem::remove(path_);
  }
  // Uses the stored path, so the order of the two steps does not matter. Restoring the default
  // name keeps later tests in this process off the private paths.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(path_.substr(0, path_.rfind('/')), ec);
    qem_common::config::set_app_name(std::string(qem_common::config::kDefaultAppName));
  }
  // Runs one client call against a scripted server and returns its result. A null `answer` means
  // no server at all, while an `answer` that returns nothing means one that accepts and stays
  // silent.
  template <class T>
  T exchange(std::function<std::optional<Data>(const Data&)> answer,
             std::function<asio::awaitable<T>()> call) {
    asio::io_context io(1);
    // Closing an acceptor leaves its socket file behind, so a second exchange in the same test
    // would otherwise fail to bind.
    std::filesystem::remove(path_);
    std::optional<FakeMainIpc> server;
    if (answer) server.emplace(io, path_, std::move(answer));
    std::optional<T> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await call());
          // Without this, an accept or read still pending in the server could keep io.run() from
          // returning.
          if (server) server->stop();
        },
        asio::detached);
    io.run();
    return std::move(*result);
  }
  std::string path_;
};

using SocksWs = std::pair<std::optional<libzandorix::ipc::Socks5Server>, std::string>;

TEST_F(MainIpcTest, SocksWs_NoServerGivesTheLocalValues) {
  const auto local_socks = qem_common::config::Config2::get_socks();
  const auto local_ws = qem_common::config::Config2::get_option("allow-websocket");
  auto got = exchange<SocksWs>(nullptr, [] { return libzandorix::ipc::get_socks_ws(); });
  EXPECT_EQ(got.first.has_value(), local_socks.has_value());
  EXPECT_EQ(got.second, local_ws);
}

TEST_F(MainIpcTest, SocksWs_TheServersAnswerIsStoredAndReturned) {
  // A proxy is stored first so that its absence afterwards proves the server's empty answer
  // overwrote it, rather than it never having been set.
  qem_common::config::Config2::set_socks(
      qem_common::config::Socks5Server("socks5://127.0.0.1:1080", "u", "p"));
  ASSERT_TRUE(qem_common::config::Config2::get_socks());
  auto got = exchange<SocksWs>(
      [&](const Data& request) -> std::optional<Data> {
        EXPECT_EQ(request, Data(Data::SocksWs{}));
        return Data::SocksWs{SocksWs{std::nullopt, "Y"}};
      },
      [] { return libzandorix::ipc::get_socks_ws(); });
  EXPECT_FALSE(got.first);
  EXPECT_EQ(got.second, "Y");
  EXPECT_FALSE(qem_common::config::Config2::get_socks()) << "the server's (absent) proxy is ours";
  EXPECT_EQ(qem_common::config::Config2::get_option("allow-websocket"), "Y");

  // An answer without content, or another variant, changes nothing.
  qem_common::config::Config2::set_option("allow-websocket", "N");
  // "N" was stored just before and differs from the earlier "Y", so getting it back shows the
  // local value was used. The proxy stays absent from the first exchange.
  for (Data odd : {Data(Data::SocksWs{}), Data(Data::Options{})}) {
    auto again = exchange<SocksWs>([&](const Data&) { return std::optional<Data>(odd); },
                                   [] { return libzandorix::ipc::get_socks_ws(); });
    EXPECT_FALSE(again.first);
    EXPECT_EQ(again.second, "N");
  }
  qem_common::config::Config2::set_option("allow-websocket", "");
}

TEST_F(MainIpcTest, Options_TheServersMapIsReturnedAsReceived) {
  qem_common::json::StringMap theirs{{"key", "their-key"}, {"zsrv-option", "1"}};
  auto got = exchange<qem_common::json::StringMap>(
      [&](const Data& request) -> std::optional<Data> {
        EXPECT_EQ(request, Data(Data::Options{}));
        return Data::Options{theirs};
      },
      [] { return libzandorix::ipc::get_options_async(); });
  EXPECT_EQ(got, theirs);
  // The received map is not only returned: its entries can also be read from the local store
  // afterwards.
  EXPECT_EQ(qem_common::config::Config2::get_option("zsrv-option"), "1");
}

TEST_F(MainIpcTest, Options_SilentOrContentlessServerGivesTheLocalMap) {
  const auto local = qem_common::config::Config2::get_options();
  const qem_common::json::StringMap expected(local.begin(), local.end());
  auto contentless = exchange<qem_common::json::StringMap>(
      [](const Data&) { return std::optional<Data>(Data::Options{}); },
      [] { return libzandorix::ipc::get_options_async(); });
  EXPECT_EQ(contentless, expected);
  // This server takes the request but never replies, so the call has to give up waiting by itself
  // before the local map can be returned.
  auto silent =
      exchange<qem_common::json::StringMap>([](const Data&) { return std::optional<Data>(); },
                                            [] { return libzandorix::ipc::get_options_async(); });
  EXPECT_EQ(silent, expected);
}

TEST_F(MainIpcTest, Probe_ServiceCountsOnlyAnAnswerWithRecords) {
  using libzandorix::ipc::ipc_fs::probe_existing_server_at;
  // The postfix selects only the rule being tested; each probe goes to the same private path. It
  // is captured by value because the returned callable outlives this call.
  auto probe = [&](std::string postfix) {
    return [postfix, this]() { return probe_existing_server_at(postfix, path_); };
  };
  EXPECT_FALSE(exchange<bool>(nullptr, probe("_service")));
  EXPECT_FALSE(exchange<bool>(nullptr, probe("_x")));
  EXPECT_TRUE(exchange<bool>([](const Data&) { return std::optional<Data>(); }, probe("_x")))
      << "a connect alone proves an ordinary server";
  // For "_service" a reply of the right kind is not enough: one without records fails just as a
  // different variant does.
  EXPECT_FALSE(exchange<bool>([](const Data&) { return std::optional<Data>(Data::SyncConfig{}); },
                              probe("_service")));
  EXPECT_FALSE(exchange<bool>([](const Data&) { return std::optional<Data>(Data::Options{}); },
                              probe("_service")));
}

}  // namespace

namespace {

// A peer that asks far more than it reads and leaves: once a reply cannot go out,
// the task must end rather than wait for ever on the next one.
TEST(ServeConnectionEndTest, PeerThatLeavesWithRequestsUnread_EndsTheTask) {
  // Enough unread replies to fill the socket, so that the service is held up in sending rather
  // than in reading when the peer goes away.
  constexpr int kRequests = 300;
  asio::io_context io(1);
  stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  qem_common::log::Capture log;
  bool task_ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Connection connection(std::move(ours));
        co_await libzandorix::ipc::serve_connection(std::move(connection), "_service");
        task_ended = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRequests; ++i) co_await write_raw_frame(theirs, R"({"t":"SyncConfig"})");
        // Long enough for the replies to fill the socket and the service to wait.
        asio::steady_timer settle(io, std::chrono::milliseconds(300));
        co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
        theirs.close();
      },
      asio::detached);
  asio::steady_timer deadline(io, std::chrono::seconds(20));
  // Bounds the test. The loop below steps the context by hand and leaves as soon as the task ends;
  // a plain run() would wait out the whole 20 seconds because this timer counts as pending work.
  deadline.async_wait([&](boost::system::error_code) { io.stop(); });
  while (!task_ended && !io.stopped()) io.run_one();
  EXPECT_TRUE(task_ended) << "the connection task still waits on a dead peer";
  // The reason must be the broken-connection one, not the "reset by the peer" logged when a peer
  // finishes sending and its replies get through.
  EXPECT_TRUE(log.contains("ipc '_service' connection closed: " +
                           std::string(libzandorix::ipc::kConnectionBroken)));
}

}  // namespace
