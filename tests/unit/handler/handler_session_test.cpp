/*
 * Sends single requests to the handler over a socket pair and checks the replies, the process-wide
 * values left behind and the log. An empty result from ask means the peer read the marker first,
 * so the request was dropped without a reply. The switch-sides test also needs an HTTP peer, which
 * answers from its own thread while the handler runs on the test thread. The Close tests replace
 * the waits and the exit with recorders, so the whole sequence runs without ending the process.
 * The state is shared by the process and reset by the fixture around each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "connect_test_options.hpp"
#include "handler_peer.hpp"
#include "privacy_recorder.hpp"
#include "libzandorix/common/common.hpp"
#include "libzandorix/ipc/server/handler_support.hpp"
#include "libzandorix/platform/macos/app.hpp"
#include "libzandorix/platform/macos/service.hpp"
#include "libzandorix/qems_http/switch_grant.hpp"
#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"
#include "libzandorix/server/connection.hpp"
#include "libzandorix/server/uuid.hpp"
#include "libzandorix/ui_interface/ui_options.hpp"
#include "macsys/app.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"

namespace {

using handler_test::Data;
namespace conn = libzandorix::server::connection;
namespace app = libzandorix::platform::macos;
using libzandorix::ipc::SwitchSidesUuidAction;

// Adds nothing to the peer fixture; it names the suite and is the base of the Close tests.
class HandlerSessionTest : public handler_test::HandlerPeerTest {};

TEST_F(HandlerSessionTest, ContentIgnoredQuestions_GetTheSameAnswer) {
  const std::string info = "log_path: " + qem_common::config::Config::log_dir().string() +
                           ", config: " + qem_common::config::Config::file_path("").string() +
                           ", username: " + app::current_user_name();
  // The expected text comes from the same configuration the handler runs under, so a wrong path
  // could appear on both sides and still match. This pins the literal part.
  EXPECT_NE(info.find("/Library/Logs/Zandorix, config: "), std::string::npos) << info;
  for (auto content : {std::optional<std::string>(), std::optional<std::string>("anything")}) {
    EXPECT_EQ(ask_one(Data::SystemInfo{content}), Data(Data::SystemInfo{info}));
  }
  // The time sent plays no part in the answer: 42 goes in and 0, the value after the reset, comes
  // back.
  for (std::int64_t t : {0, 42, -1}) {
    EXPECT_EQ(ask_one(Data::ClickTime{t}), Data(Data::ClickTime{0}));
    EXPECT_EQ(ask_one(Data::MouseMoveTime{t}), Data(Data::MouseMoveTime{0}));
  }
  EXPECT_EQ(conn::CLICK_TIME().load(), 0) << "a request stores nothing";
  // With no permission record the answer has no content, even when the request carries true.
  for (auto content : {std::optional<bool>(), std::optional<bool>(true)}) {
    EXPECT_EQ(ask_one(Data::ControlPermissionsRemoteModify{content}),
              Data(Data::ControlPermissionsRemoteModify{}));
  }
  {
    // One Allowed record turns the answer into true. The block ends the lock before the next ask,
    // which runs the handler on this same thread; a handler taking this mutex would otherwise
    // never get it.
    auto& l = conn::CONTROL_PERMISSIONS();
    std::lock_guard lock(l.mutex);
    l.records.push_back({conn::RemoteModify::Allowed});
  }
  EXPECT_EQ(ask_one(Data::ControlPermissionsRemoteModify{}),
            Data(Data::ControlPermissionsRemoteModify{true}));
}

TEST_F(HandlerSessionTest, QuestionsVersusAnswers) {
  // Content absent: a question, answered. Content present: an answer, dropped.
  EXPECT_EQ(ask_one(Data::VideoConnCount{}), Data(Data::VideoConnCount{0}));
  EXPECT_TRUE(ask(Data::VideoConnCount{3}).empty());
  EXPECT_EQ(ask_one(Data::HasNoActiveConns{}), Data(Data::HasNoActiveConns{true}));
  EXPECT_TRUE(ask(Data::HasNoActiveConns{true}).empty());
  // False is dropped just like true: the presence of content decides, not its value.
  EXPECT_TRUE(ask(Data::HasNoActiveConns{false}).empty());
  EXPECT_EQ(ask_one(Data::HwCodecConfig{}), Data(Data::HwCodecConfig{}))
      << "no record received: null";

  // The controlling-session count is stored and decides the active-connection answer.
  EXPECT_TRUE(ask(Data::ControllingSessionCount{2}).empty());
  // A report gets no reply that could confirm it, so the stored count is read directly.
  EXPECT_EQ(conn::CONTROLLING_SESSION_COUNT().load(), 2u);
  // Two controlling sessions are enough for false, and a count of 0 brings back true.
  EXPECT_EQ(ask_one(Data::HasNoActiveConns{}), Data(Data::HasNoActiveConns{false}));
  EXPECT_TRUE(ask(Data::ControllingSessionCount{0}).empty());
  EXPECT_EQ(ask_one(Data::HasNoActiveConns{}), Data(Data::HasNoActiveConns{true}));
}

// A one-thread stand-in for the API server: answers every POST with an accepted
// grant and keeps the request texts.
class GrantServer {
 public:
  // The port stays zero at bind, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns and waits in the queue until it is accepted.
  GrantServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread polls fd_ until it sees stop_, so the join has to come before the close. With no
  // client connected, the 50 ms poll timeout bounds the wait.
  ~GrantServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the caller can look through it while the server thread
  // goes on appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time. A request is recorded before its response is sent, so a
  // client that has its response can rely on finding the request in requests().
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Zero is a timeout and a negative value an error; both go back to look at stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that goes silent partway makes recv fail after 5 seconds, so it cannot hold up
      // the thread, and with it the destructor, forever.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      for (;;) {
        // A request is complete when the buffer holds the header, the 4 bytes of the blank line
        // and the announced body. With the header end at offset 120 and a length of 80, reading
        // stops at 204 bytes.
        const auto head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          // The field name with its colon and space is 16 characters, so stoul starts at the
          // digits and stops at the line end. Without the field the body counts as empty.
          const std::size_t want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          if (in.size() >= head + 4 + want) break;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Zero means the client closed, a negative value an error or the timeout. What has arrived
        // so far is still recorded and answered.
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(in);
      }
      const std::string body = R"({"accepted":true})";
      // The connection is closed after one response and the header says so, so a further request
      // arrives as a new connection.
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Set on the test thread and read on the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards requests_, which the server thread fills while the test reads it.
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST_F(HandlerSessionTest, SwitchSides_RequestAnswersAFreshUuidTheCheckDoesNotSee) {
  // The option snapshot is taken at its first use, in this request.
  GrantServer api;
  connect_test::ScopedOptions options;
  options.set("api-server", "http://127.0.0.1:" + std::to_string(api.port()));
  // Stops the test here if the address is not in force, since the registration would then not
  // reach this server and the checks below would fail for the wrong reason.
  ASSERT_EQ(libzandorix::ui_interface::get_option("api-server"),
            "http://127.0.0.1:" + std::to_string(api.port()))
      << "the option snapshot was taken before this test: run it in its own process, as ctest does";
  qem_common::log::Capture capture;
  auto r = ask_one(Data::SwitchSidesRequest{"peer-9"});
  ASSERT_TRUE(r && r->is<Data::SwitchSidesRequest>());
  const std::string text = r->get<Data::SwitchSidesRequest>().value;
  // Parsing and formatting again must give the same text, so the reply is in canonical form and
  // not merely readable.
  auto parsed = libzandorix::server::parse_uuid(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(libzandorix::server::uuid_to_string(*parsed), text) << "lower-case text";
  {
    // The entry is keyed by the peer from the request. The block releases the lock before the next
    // ask.
    auto& m = conn::SWITCH_SIDES_UUID_MAP();
    std::lock_guard lock(m.mutex);
    ASSERT_TRUE(m.entries.contains("peer-9"));
    EXPECT_EQ(m.entries.at("peer-9").second, *parsed);
  }
  // The registration task ran on the handler's runtime with the answered UUID:
  // the API server got its verifier, never its text.
  {
    // ask returns only when the runtime has run out of work, so a registration started on it has
    // finished and can be counted without waiting.
    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("POST /api/switch-grant ")) << seen[0];
    EXPECT_NE(seen[0].find("\"switch_code_verifier\":\"" +
                           libzandorix::qems_http::sync::switch_code_verifier(text) + "\""),
              std::string::npos)
        << seen[0];
    EXPECT_EQ(seen[0].find(text), std::string::npos) << "the code never leaves the device";
  }
  EXPECT_FALSE(capture.contains("switch grant")) << "an accepted grant logs nothing";
  // The same peer gets a different UUID the second time; an earlier answer is not reused.
  auto r2 = ask_one(Data::SwitchSidesRequest{"peer-9"});
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->get<Data::SwitchSidesRequest>().value, text);
  EXPECT_EQ(api.requests().size(), 2u) << "one registration per request";

  // The request map is not what the check reads.
  EXPECT_EQ(ask_one(Data::SwitchSidesUuid{text, "peer-9", SwitchSidesUuidAction::Check, {}}),
            Data(Data::SwitchSidesUuid{text, "peer-9", SwitchSidesUuidAction::Check, false}));
}

// The cases run in order against one stored grant. The wrong peer and the unreadable UUID try to
// consume it and must leave it in place, or the fifth case could not succeed. That case uses the
// grant up, so the last two get false for either action.
TEST_F(HandlerSessionTest, SwitchSidesUuid_ChecksConsumesAndRefuses) {
  const auto grant = libzandorix::server::new_v4_uuid();
  const std::string text = libzandorix::server::uuid_to_string(grant);
  conn::insert_switch_sides_check("peer-1", grant, conn::Clock::now());
  struct Case {
    std::string uuid;
    std::string peer;
    SwitchSidesUuidAction action;
    bool answer;
  };
  std::string upper = text;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {text, "peer-1", SwitchSidesUuidAction::Check, true},
      {upper, "peer-1", SwitchSidesUuidAction::Check, true},
      {text, "peer-2", SwitchSidesUuidAction::Consume, false},
      {"not-a-uuid", "peer-1", SwitchSidesUuidAction::Consume, false},
      {text, "peer-1", SwitchSidesUuidAction::Consume, true},
      {text, "peer-1", SwitchSidesUuidAction::Consume, false},
      {text, "peer-1", SwitchSidesUuidAction::Check, false},
  };
  for (const auto& c : cases) {
    // The reply repeats the UUID as it was sent: upper-case text is accepted and comes back in
    // upper case.
    EXPECT_EQ(ask_one(Data::SwitchSidesUuid{c.uuid, c.peer, c.action, {}}),
              Data(Data::SwitchSidesUuid{c.uuid, c.peer, c.action, c.answer}))
        << c.uuid << " " << c.peer;
  }
  // A fourth element present is an answer: dropped.
  EXPECT_TRUE(ask(Data::SwitchSidesUuid{text, "peer-1", SwitchSidesUuidAction::Check, true})
                  .empty());
}

TEST_F(HandlerSessionTest, WaylandToken_GetClearAndLocalOptionRules) {
  using qem_common::config::ConfigLocal;
  using Token = Data::WaylandScreencastRestoreToken;
  // The request pairs a key with an action, and the reply pairs the key with the value. The action
  // is matched exactly, so "GET" and "set" get no reply.
  ConfigLocal::set_option("wl-token", "abc");
  EXPECT_EQ(ask_one(Token{{"wl-token", "get"}}), Data(Token{{"wl-token", "abc"}}));
  EXPECT_TRUE(ask(Token{{"wl-token", "GET"}}).empty());
  EXPECT_TRUE(ask(Token{{"wl-token", "set"}}).empty());
  // Clearing is answered with the empty value, and the option itself is emptied too.
  EXPECT_EQ(ask_one(Token{{"wl-token", "clear"}}), Data(Token{{"wl-token", ""}}));
  EXPECT_EQ(ConfigLocal::get_option("wl-token"), "");
  EXPECT_EQ(ask_one(Token{{"wl-token", "get"}}), Data(Token{{"wl-token", ""}}));

  struct Case {
    std::string key;
    std::string stored;
    std::string answer;
  };
  // Each row stores a value and names what "get" returns for it. "br" and "pt" both become
  // "pt-br", while "de" passes unchanged. The three "enable-" keys read as "N" when empty, but a
  // stored "Y" is kept; "other" shows that an empty value otherwise stays empty.
  const Case cases[] = {
      {"lang", "br", "pt-br"},        {"lang", "pt", "pt-br"},
      {"lang", "pt-br", "pt-br"},     {"lang", "de", "de"},
      {"enable-webrtc", "", "N"},     {"enable-udp-punch", "", "N"},
      {"enable-ipv6-punch", "", "N"}, {"enable-webrtc", "Y", "Y"},
      {"other", "", ""},
  };
  for (const auto& c : cases) {
    ConfigLocal::set_option(c.key, c.stored);
    EXPECT_EQ(ask_one(Token{{c.key, "get"}}), Data(Token{{c.key, c.answer}}))
        << c.key << "=" << c.stored;
  }
}

TEST_F(HandlerSessionTest, FireAndForgetRequests) {
  qem_common::log::Capture capture;
  // Raised first, so that finding it false afterwards proves the request cleared it.
  conn::DEPLOY_FLAG().store(true);
  EXPECT_TRUE(ask(Data::Deployed{}).empty());
  EXPECT_FALSE(conn::DEPLOY_FLAG().load());
  EXPECT_EQ(capture.count("server restart"), 1u);
  EXPECT_TRUE(libzandorix::rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS().should_exit.load());

  std::atomic<int> rounds{0};
  libzandorix::common::test_hooks::set_latency_round_body([&] { ++rounds; });
  EXPECT_TRUE(ask(Data::TestRendezvousServer{}).empty());
  // The round may still be running when ask returns, so the count is read only after it has ended.
  // The deadline keeps a stuck round from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (libzandorix::common::test_hooks::latency_round_running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(rounds.load(), 1);

  // With a pair inside, the request still gets no reply; the empty form is among the ignored
  // variants below.
  EXPECT_TRUE(ask(Data::InstallOption{std::pair{std::string("k"), std::string("v")}}).empty());
}

TEST_F(HandlerSessionTest, IgnoredVariants_NoReplyNoLineNoEffect) {
  const std::vector<Data> ignored = {
      Data::Login{},
      Data::ChatMessage{"hi"},
      Data::SwitchPermission{"keyboard", true},
      Data::Authorize{},
      Data::UserSid{5},
      Data::RawMessage{{1, 2}},
      Data::Test{},
      Data::ClipboardFileEnabled{true},
      Data::Theme{"dark"},
      Data::Language{"de"},
      Data::Empty{},
      Data::Disconnected{},
      Data::SwitchSidesBack{},
      Data::UrlLink{"zandorix://x"},
      Data::VoiceCallIncoming{},
      Data::StartVoiceCall{},
      Data::VoiceCallResponse{true},
      Data::CloseVoiceCall{"bye"},
      Data::FileTransferLog{std::pair{std::string("a"), std::string("b")}},
      Data::CmErr{"oops"},
      Data::InstallOption{},
  };
  // One capture spans all the requests, so a single line logged for any of them fails the test.
  qem_common::log::Capture capture;
  for (const auto& d : ignored) {
    // The marker is Data::Test itself; its own echo would be indistinguishable.
    if (d.is<Data::Test>()) continue;
    EXPECT_TRUE(ask(d).empty()) << d.name();
  }
  EXPECT_TRUE(capture.records().empty());
  // The fixture cleared this flag, so false means none of the variants asked for a restart.
  EXPECT_FALSE(libzandorix::rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS().should_exit.load());
}

// Data::Close with the waits and the exit replaced: the steps are recorded instead.
class HandlerCloseTest : public HandlerSessionTest {
 protected:
  // The sleep hook finishes at once and the exit hook only makes a note, so ask returns normally
  // after a Close and steps_ holds the order of events.
  void SetUp() override {
    HandlerSessionTest::SetUp();
    // A private application name keeps the main IPC socket path to this test.
    app_name_ = "ZxClose" + std::to_string(::getpid());
    qem_common::config::set_app_name(app_name_);
    libzandorix::ipc::test_hooks::set_process_control(
        {[this](float seconds) -> boost::asio::awaitable<void> {
           // The launch count in the entry shows on which side of the relaunch a wait fell. The
           // seconds are cut to three characters: 1.5 is formatted as "1.500000" and kept as
           // "1.5".
           const auto requests = app_.requests();
           steps_.push_back("sleep " + std::to_string(seconds).substr(0, 3) + " after " +
                            std::to_string(requests.launches.size()) + " launches");
           co_return;
         },
         [this](int status) { steps_.push_back("exit " + std::to_string(status)); }});
  }
  // The hooks refer to this object, so they go first. The socket directory is removed while the
  // private application name is still set: the base TearDown puts the name back, and ipc_path
  // would then lead elsewhere.
  void TearDown() override {
    libzandorix::ipc::test_hooks::set_process_control({});
    // With an error code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(
        std::filesystem::path(qem_common::config::Config::ipc_path("")).parent_path(), ec);
    HandlerSessionTest::TearDown();
  }
  macsys::RecordingApp app_;
  // Declared after app_, which it refers to, so it is destroyed first.
  macsys::ScopedApp scoped_app_{app_};
  std::string app_name_;
  std::vector<std::string> steps_;
};

TEST_F(HandlerCloseTest, PlainLaunch_RemovesSocketRelaunchesThenQuits) {
  libzandorix::test_hooks::set_launch_flags(false, true);
  const std::filesystem::path socket = qem_common::config::Config::ipc_path("");
  std::filesystem::create_directories(socket.parent_path());
  // An ordinary file takes the place of the socket, since only its existence is checked.
  std::ofstream(socket).put('x');
  ASSERT_TRUE(std::filesystem::exists(socket));
  app_.set_launch_fails(true);  // the sequence goes on regardless
  ScopedPrivacyBackend privacy(std::make_unique<RecordingPrivacyBackend>());

  qem_common::log::Capture capture;
  EXPECT_TRUE(ask(Data::Close{}).empty());
  EXPECT_FALSE(std::filesystem::exists(socket));
  // The long wait comes before the relaunch and the short one between the relaunch and the exit.
  EXPECT_EQ(steps_, (std::vector<std::string>{"sleep 1.5 after 0 launches",
                                              "sleep 0.3 after 1 launches", "exit -1"}));
  const auto requests = app_.requests();
  ASSERT_EQ(requests.launches.size(), 1u);
  // The -n option makes open start a new instance even while this application is still running.
  EXPECT_EQ(requests.launches[0],
            (std::vector<std::string>{"/usr/bin/open", "-n", "/Applications/" + app_name_ + ".app"}));
  EXPECT_EQ(requests.terminate_calls, 1u);
  EXPECT_EQ(capture.count("Receive close message"), 1u);
  EXPECT_EQ(capture.count("privacy turn_off"), 0u) << "not a server process";
}

TEST_F(HandlerCloseTest, ServerProcess_TurnsPrivacyOffAndExitsAtOnce) {
  libzandorix::test_hooks::set_launch_flags(true, false);
  const std::filesystem::path socket = qem_common::config::Config::ipc_path("");
  std::filesystem::create_directories(socket.parent_path());
  std::ofstream(socket).put('x');
  ScopedPrivacyBackend privacy(std::make_unique<RecordingPrivacyBackend>());

  qem_common::log::Capture capture;
  EXPECT_TRUE(ask(Data::Close{}).empty());
  // A single step: the server process neither waits nor relaunches before it exits.
  EXPECT_EQ(steps_, (std::vector<std::string>{"exit -1"}));
  EXPECT_TRUE(std::filesystem::exists(socket)) << "the socket stays";
  EXPECT_EQ(capture.count("privacy turn_off (conn 0, state 1)"), 1u);
  const auto requests = app_.requests();
  EXPECT_TRUE(requests.launches.empty());
  EXPECT_EQ(requests.terminate_calls, 0u);
  // Keys are released before anything else, once per process.
  std::vector<std::string> order;
  // Collects three kinds of line in the order they were logged. Twelve characters tell them apart
  // and drop the variable tail: "privacy turn_off (conn 0, state 1)" becomes "privacy turn".
  for (const auto& r : capture.records()) {
    if (r.message == "Receive close message" || r.message == "fix_key_down_timeout_at_exit" ||
        r.message.starts_with("privacy turn_off")) {
      order.push_back(r.message.substr(0, 12));
    }
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "Receive clos");
  EXPECT_EQ(order.back(), "privacy turn");
  // The key-release line is allowed but not required, as an earlier Close in this process may have
  // used it up. There are two entries without it and three with it, between the other two.
  EXPECT_LE(order.size(), 3u);
  EXPECT_TRUE(ask(Data::Close{}).empty());
  // The capture covers both requests. If the first one logged the key release, the count must
  // still be 1 and not 2; if it did not, the second must not log it either.
  EXPECT_EQ(capture.count("fix_key_down_timeout_at_exit"), order.size() == 3 ? 1u : 0u);
}

}  // namespace
