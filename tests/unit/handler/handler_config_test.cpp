/*
 * Sends messages through the IPC handler and checks the replies, the stored settings and the log
 * lines that result. Most tests first set up state directly in Config, Config2 or a service, then
 * send a request and compare its answer with what those stores hold. A message without content is
 * a read; one with content is a write, a peer's answer to be dropped, or, for a few types, content
 * that is ignored. Two tests make the reply fail or stay pending to show that the handler's
 * closing steps still run. Settings are process-wide, so the order of statements within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "handler_peer.hpp"
#include "privacy_recorder.hpp"
#include "libzandorix/common/common.hpp"
#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"
#include "libzandorix/server/audio_service.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/password_security_temporary.hpp"
#include "qem_common/config/settings.hpp"
#include "qem_common/log.hpp"

namespace {

using handler_test::Data;
using qem_common::config::Config;
using qem_common::config::Config2;
namespace ps = qem_common::password_security;

// Adds request helpers for named settings and a file check to the peer fixture. The inherited ask
// collects all replies as a list, while ask_one gives a single optional reply.
class HandlerConfigTest : public handler_test::HandlerPeerTest {
 protected:
  // Sends the name without a value, which makes the request a read. A null result can mean either
  // that the handler answered null or that no proper reply came, but the second case also records
  // a test failure, so a test that expects null cannot pass on a missing answer.
  std::optional<std::string> read_config(const std::string& name) {
    auto r = ask_one(Data::Config{name, std::nullopt});
    if (!r || !r->is<Data::Config>()) {
      ADD_FAILURE() << "no Config reply for " << name;
      return std::nullopt;
    }
    EXPECT_EQ(r->get<Data::Config>().name, name) << "the name comes back as sent";
    return r->get<Data::Config>().value;
  }
  // A write: never answered (except permanent-password).
  void write_config(const std::string& name, const std::string& value) {
    // An empty reply list is the expected outcome, so a write that is answered, such as the
    // permanent password, has to go through ask instead.
    EXPECT_TRUE(ask(Data::Config{name, value}).empty()) << name;
  }
  // Returns 0 when the file cannot be read. Two failed calls would compare equal, so a caller has
  // to check that the first result is not 0 before relying on equality.
  unsigned long record_inode(std::string_view suffix) const {
    struct stat st;
    if (::stat(Config::file_path(suffix).c_str(), &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_ino);
  }
};

// The separator goes in only once the output has text, so two servers give "a.example,b.example:3"
// with no comma at either end, and an empty list gives an empty string.
std::string joined_servers() {
  std::string out;
  for (const auto& s : Config::get_rendezvous_servers()) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

TEST_F(HandlerConfigTest, ConfigRead_AnswersEachKnownNameAndNullOtherwise) {
  Config::set_id("123456789");
  Config2::set_unlock_pin("4321");
  // Kept in a local because two rows of the table below capture it by reference: one expects the
  // salt alone, the other expects it after a newline.
  const std::string salt = Config::get_salt();
  use_server_list_option();
  Config2::set_option("rendezvous-servers", "a.example,b.example:3");

  struct Case {
    std::string name;
    // A function rather than a plain value, so the expectation is worked out when its row is
    // checked and not when the table is built. Rows such as the temporary password therefore
    // follow the current state.
    std::function<std::optional<std::string>()> expected;
  };
  // The two server names differ by one letter and in their answers: the singular form puts the
  // first server with its port, a.example:21116, before the full list, while the plural form gives
  // the list alone. The combined storage and salt row starts with a newline because no permanent
  // password is stored yet. The last rows show that names are matched exactly, including case,
  // hyphen and underscore.
  const std::vector<Case> cases = {
      {"id", [] { return std::string("123456789"); }},
      {"salt", [&] { return salt; }},
      {"hide_cm", [] { return std::nullopt; }},
      {"unlock-pin", [] { return std::string("4321"); }},
      {"fingerprint", [] { return std::nullopt; }},
      {"trusted-devices", [] { return Config2::get_trusted_devices_json(); }},
      {"voice-call-input", [] { return std::nullopt; }},
      {"rendezvous_server", [] { return std::string("a.example:21116,a.example,b.example:3"); }},
      {"rendezvous_servers", [] { return std::string("a.example,b.example:3"); }},
      {"temporary-password", [] { return ps::get_temporary_password(); }},
      {"permanent-password-set", [] { return std::string("N"); }},
      {"permanent-password-is-preset", [] { return std::string("N"); }},
      {"permanent-password-storage-and-salt", [&] { return "\n" + salt; }},
      // The permanent password itself cannot be read back.
      {"permanent-password", [] { return std::nullopt; }},
      {"ID", [] { return std::nullopt; }},
      {"rendezvous-server", [] { return std::nullopt; }},
      {"", [] { return std::nullopt; }},
  };
  for (const auto& c : cases) EXPECT_EQ(read_config(c.name), c.expected()) << c.name;
  EXPECT_EQ(joined_servers(), "a.example,b.example:3");
}

TEST_F(HandlerConfigTest, ConfigRead_ConditionalNames) {
  // hide_cm: only for a custom client (or with the API-server flag).
  ps::regenerate_temporary_password();
  // A changed app name is what turns the null answer into "false" here. The three options set next
  // turn it into "true", and going back to the usual name gives null again although those options
  // are still set.
  qem_common::config::set_app_name("Acme");
  EXPECT_EQ(read_config("hide_cm"), "false");
  Config2::set_options({{"approve-mode", "password"},
                        {"verification-method", "use-permanent-password"},
                        {"allow-hide-cm", "Y"}});
  EXPECT_EQ(read_config("hide_cm"), "true");
  qem_common::config::set_app_name("Zandorix");
  EXPECT_EQ(read_config("hide_cm"), std::nullopt);

  // fingerprint: only once the key is confirmed.
  EXPECT_EQ(read_config("fingerprint"), std::nullopt);
  Config::set_key_confirmed(true);
  const auto pk = Config::get_key_pair().public_key;
  const auto fp = read_config("fingerprint");
  ASSERT_TRUE(fp.has_value());
  // The key is held as a string of chars, so it is viewed as unsigned bytes for the fingerprint
  // function. The span does not own the bytes, so pk has to outlive the call.
  EXPECT_EQ(*fp, libzandorix::common::pk_to_fingerprint(
                     std::span(reinterpret_cast<const std::uint8_t*>(pk.data()), pk.size())));
  // Pins the length on its own, since the comparison above would still pass if the shared
  // fingerprint function changed its format.
  EXPECT_EQ(fp->size(), 79u);

  libzandorix::server::audio_service::set_voice_call_input_device(std::string("Mic"), true);
  EXPECT_EQ(read_config("voice-call-input"), "Mic");

  ASSERT_TRUE(Config::set_permanent_password("Correct-Horse-9"));
  EXPECT_EQ(read_config("permanent-password-set"), "Y");
  auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_FALSE(storage.empty());
  // Storage comes first, then one newline, then the salt: the same layout that yields a bare
  // newline and salt when no password is set.
  EXPECT_EQ(read_config("permanent-password-storage-and-salt"), storage.str() + "\n" + salt);
}

TEST_F(HandlerConfigTest, ConfigWrite_EffectsAndLines) {
  Config::set_id("111111111");
  // The key starts out confirmed so that the two id writes can be told apart: the ignored empty
  // one leaves the flag alone, the real one clears it.
  Config::set_key_confirmed(true);
  // Counts accumulate over the whole test, so each later expectation is a running total and not
  // the number of lines from the latest write.
  qem_common::log::Capture capture;

  write_config("id", "");
  EXPECT_EQ(capture.count("Ignoring empty id write over IPC"), 1u);
  EXPECT_EQ(Config::get_id(), "111111111");
  EXPECT_TRUE(Config::get_key_confirmed());
  EXPECT_EQ(capture.count("id updated"), 0u);

  write_config("id", "222222222");
  EXPECT_EQ(Config::get_id(), "222222222");
  EXPECT_FALSE(Config::get_key_confirmed()) << "a new id needs a new confirmation";
  EXPECT_EQ(capture.count("id updated"), 1u);

  write_config("salt", "NewSaltNewSaltNewSalt");
  EXPECT_EQ(Config::get_salt(), "NewSaltNewSaltNewSalt");
  EXPECT_EQ(capture.count("salt updated"), 1u);

  write_config("unlock-pin", "8642");
  EXPECT_EQ(Config2::get_unlock_pin(), "8642");
  EXPECT_EQ(capture.count("unlock-pin updated"), 1u);

  // Writing the same device twice logs two updates but only one audio restart, so the restart
  // depends on a change of value while the update line does not.
  write_config("voice-call-input", "Headset");
  write_config("voice-call-input", "Headset");
  EXPECT_EQ(libzandorix::server::audio_service::get_voice_call_input_device(), "Headset");
  EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 1u) << "same twice";
  EXPECT_EQ(capture.count("voice-call-input updated"), 2u);
  write_config("voice-call-input", "");
  EXPECT_EQ(libzandorix::server::audio_service::get_voice_call_input_device(), "");

  const std::string before = ps::get_temporary_password();
  // Here the write acts as a request for a new password: the stored one changes, but to something
  // other than the text sent.
  write_config("temporary-password", "chosen-by-peer");
  const std::string after = ps::get_temporary_password();
  EXPECT_NE(after, before);
  EXPECT_NE(after, "chosen-by-peer") << "the value sent is not used";
  EXPECT_EQ(capture.count("temporary-password updated"), 1u);

  // The total is taken just before the loop, so the check holds however many lines the earlier
  // writes produced.
  const std::size_t lines = capture.records().size();
  // The first three names can be read, yet writing them has no effect on the log, just like a name
  // that does not exist.
  for (const char* name : {"hide_cm", "fingerprint", "trusted-devices", "unknown"}) {
    write_config(name, "x");
  }
  EXPECT_EQ(capture.records().size(), lines) << "unknown writes say nothing";

  // Looks through every captured line for the unlock pin written above; the log may say that the
  // pin was updated but not what it is.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("8642"), std::string::npos) << "a secret reached the log";
  }
}

TEST_F(HandlerConfigTest, PermanentPassword_AnsweredAndLoggedAfterTheReply) {
  qem_common::log::Capture capture;
  // Uses ask because this write gets an answer: "Y" when the password was stored, "N" when it was
  // refused.
  auto r = ask(Data::Config{"permanent-password", std::string("Tr0ub4dor&3")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], Data(Data::Config{"permanent-password", std::string("Y")}));
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_EQ(capture.count("permanent-password updated"), 1u);
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.message.find("Tr0ub4dor"), std::string::npos) << rec.message;
  }

  qem_common::config::BUILTIN_SETTINGS().set("disable-change-permanent-password", "Y");
  // Taken before the refused write, so the last check can prove that the stored password is still
  // the earlier one.
  const auto storage = Config::get_permanent_password_storage_and_salt().first;
  r = ask(Data::Config{"permanent-password", std::string("other-password")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], Data(Data::Config{"permanent-password", std::string("N")}));
  EXPECT_EQ(capture.count("Changing permanent password is disabled"), 1u);
  // Still 1, left over from the first write: a refused change logs its refusal but no update.
  EXPECT_EQ(capture.count("permanent-password updated"), 1u);
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first, storage);
}

TEST_F(HandlerConfigTest, FailedReply_IsOneDebugLineAndLaterStepsRun) {
  qem_common::log::Capture capture;
  // The peer is gone before the reply is written, so the write to the socket fails. The password
  // must be stored and logged all the same.
  handle_with_peer_gone(Data::Config{"permanent-password", std::string("Tr0ub4dor&3")});
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_EQ(capture.count("permanent-password updated"), 1u) << "logged after the failed reply";
  std::size_t debug_lines = 0;
  for (const auto& r : capture.records()) {
    // Level, target and the location text in the message together pick out the failed-reply line
    // from other debug output. The location must also name the handler's own source file, not a
    // shared helper.
    if (r.level == qem_common::log::Level::Debug && r.target == "libzandorix::ipc" &&
        r.message.find(", libzandorix::ipc:") != std::string::npos) {
      ++debug_lines;
      EXPECT_NE(r.message.find("handler_config.cpp:"), std::string::npos) << r.message;
    }
  }
  EXPECT_EQ(debug_lines, 1u);
}

TEST_F(HandlerConfigTest, Options_ReadWriteOrderAndPrivacyKey) {
  qem_common::config::DEFAULT_SETTINGS().set("theme", "dark");
  Config2::set_options({{"a", "1"}, {"b", "2"}});
  auto r = ask_one(Data::Options{});
  ASSERT_TRUE(r);
  Data::Options expected;
  // The answer to a read merges several layers: "theme" was never set by the user and comes from
  // the defaults. Overrides are laid on top last, so they replace an equal key from either of the
  // other layers.
  expected.value = qem_common::json::StringMap{{"a", "1"}, {"b", "2"}, {"theme", "dark"}};
  const auto& override_map = qem_common::config::OVERRIDE_SETTINGS().snapshot();
  for (const auto& [k, v] : override_map) (*expected.value)[k] = v;
  EXPECT_EQ(*r, Data(expected));

  // The back end is switched before the new options are stored.
  std::string b_when_switched = "not switched";
  // The callback runs at the moment of the switch and notes the value of "b" then. It sees "2",
  // the old value, although the same request sets "3"; the starting text would remain if no switch
  // took place. The callback refers to a local, which is declared first so that it outlives this
  // object.
  ScopedPrivacyBackend privacy(std::make_unique<RecordingPrivacyBackend>(
      [&] { b_when_switched = Config2::get_option("b"); }));
  r = ask_one(Data::Options{qem_common::json::StringMap{
      {"b", "3"}, {"privacy-mode-impl-key", "privacy_mode_impl_macos"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Data(Data::Options{})) << "a write is answered with null";
  EXPECT_EQ(Config2::get_option("a"), "") << "missing options are removed";
  EXPECT_EQ(Config2::get_option("b"), "3");
  EXPECT_EQ(b_when_switched, "2");
  {
    auto& current = libzandorix::privacy_mode::CURRENT_PRIVACY_MODE();
    // The lock is confined to this block so that the mutex is free again before the next request
    // is handled.
    std::lock_guard lock(current.mutex);
    ASSERT_NE(current.backend, nullptr);
    EXPECT_EQ(current.backend->impl_key(), "privacy_mode_impl_macos");
  }

  // An empty map clears every user option.
  r = ask_one(Data::Options{qem_common::json::StringMap{}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Data(Data::Options{}));
  EXPECT_TRUE(Config2::get().options.empty());
}

TEST_F(HandlerConfigTest, Options_ClosingStepsRunAfterTheReplyEvenWhenItFails) {
  qem_common::log::Capture capture;
  handle_with_peer_gone(Data::Options{qem_common::json::StringMap{{"allow-websocket", "Y"}}});
  EXPECT_EQ(Config2::get_option("allow-websocket"), "Y");
  // Collects the interesting lines in the order they were logged. Comparing the whole list checks
  // the sequence and also that no step is missing or runs twice.
  std::vector<std::string> order;
  for (const auto& r : capture.records()) {
    if (r.message.find(", libzandorix::ipc:") != std::string::npos) order.push_back("reply failed");
    if (r.message.starts_with("direct network changed (true -> false)")) order.push_back("nat");
    if (r.message == "server restart") order.push_back("restart");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reply failed", "nat", "restart"}));
}

TEST_F(HandlerConfigTest, Options_AbandonedWhileReplyPending_StillComparesAndChecks) {
  // Fill the socket so the reply cannot be written, start the handling, then drop
  // the connection and the runtime with the handler suspended in its reply.
  const int fd = served_->socket().native_handle();
  // A small send buffer lets the loop below fill the connection with little data.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<char> junk(65536, 'x');
  // Sends without waiting until the socket takes no more. A blocking send would hang here, since
  // nobody reads at the other end.
  while (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
  }
  qem_common::log::Capture capture;
  // Only queues the handler; none of it runs until the context is polled below.
  boost::asio::co_spawn(
      *io_,
      libzandorix::ipc::handle(
          Data::Options{qem_common::json::StringMap{{"allow-websocket", "Y"}, {"audio-input", "x"}}},
          *served_),
      boost::asio::detached);
  // Clears the stopped state an earlier run may have left; in that state poll would return at once
  // without running the handler.
  io_->restart();
  // Runs whatever is ready and returns instead of waiting, which leaves the handler suspended at
  // its reply. A call to run would block on a write that cannot finish.
  io_->poll();
  ASSERT_EQ(Config2::get_option("allow-websocket"), "Y") << "stored before the reply";
  EXPECT_EQ(capture.count("server restart"), 0u) << "still pending";

  // The connection goes before the context, because a socket must not outlive the context it
  // belongs to. The handler's frame is destroyed only with the context, so its closing steps run
  // when served_ no longer exists and cannot use the connection.
  served_.reset();
  peer_.reset();
  io_.reset();  // destroys the suspended handler
  std::vector<std::string> order;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("direct network changed (true -> false)")) order.push_back("nat");
    if (r.message == "server restart") order.push_back("restart");
    if (r.message == "restart the audio service, freezing now...") order.push_back("audio");
  }
  // No failed reply is logged, as the write never completed; the closing steps run purely from the
  // destruction of the handler. The audio step appears because this request also changed the audio
  // input.
  EXPECT_EQ(order, (std::vector<std::string>{"nat", "restart", "audio"}));
  EXPECT_TRUE(libzandorix::server::audio_service::AUDIO_RESTART().load());
}

TEST_F(HandlerConfigTest, NatTypeOnlineStatusAndConfirmedKey_IgnoreRequestContent) {
  Config2::set_nat_type(2);
  // Runs once without content and once with 7; both must yield the stored 2, so content sent by
  // the peer is neither stored nor echoed.
  for (auto content : {std::optional<std::int32_t>(), std::optional<std::int32_t>(7)}) {
    EXPECT_EQ(ask_one(Data::NatType{content}), Data(Data::NatType{2}));
  }
  Config::record_server_latency("a.example", 1500);
  Config::record_server_latency("b.example", 900);
  for (auto content : {std::optional<std::pair<std::int64_t, bool>>(),
                       std::optional<std::pair<std::int64_t, bool>>(std::pair{5, true})}) {
    // The answer carries 1500, the larger of the two latencies recorded above, and not 900 or the
    // 5 sent in the second round.
    EXPECT_EQ(ask_one(Data::OnlineStatus{content}),
              Data(Data::OnlineStatus{std::pair<std::int64_t, bool>{1500, false}}));
  }

  // While the key is unconfirmed the answer is empty; the same request returns the pair once the
  // flag is set.
  EXPECT_EQ(ask_one(Data::ConfirmedKey{}), Data(Data::ConfirmedKey{}));
  Config::set_key_confirmed(true);
  const auto pair = Config::get_key_pair();
  auto r = ask_one(Data::ConfirmedKey{});
  ASSERT_TRUE(r && r->get<Data::ConfirmedKey>().value);
  // These names refer to bytes inside r, so r must stay alive and unchanged while they are used.
  // The message holds byte lists and the configuration holds strings, hence the conversions below.
  const auto& [secret, pub] = *r->get<Data::ConfirmedKey>().value;
  EXPECT_EQ(std::string(secret.begin(), secret.end()), pair.secret_key);
  EXPECT_EQ(std::string(pub.begin(), pub.end()), pair.public_key);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(pub.size(), 32u);
  // Content present: an answer from the peer, dropped.
  EXPECT_TRUE(ask(Data::ConfirmedKey{std::pair{qem_common::json::Bytes{1},
                                               qem_common::json::Bytes{2}}})
                  .empty());
}

TEST_F(HandlerConfigTest, SocksWrite_StoresClearsAndRestarts) {
  using libzandorix::ipc::Socks5Server;
  qem_common::log::Capture capture;
  const Socks5Server proxy{"socks5://127.0.0.1:1080", "user", "pw-secret"};
  // Storing a proxy is not answered, so its effects are checked through the stored settings, the
  // restart flag and the log. Having a proxy makes the network count as not direct, which gives
  // the change from true to false.
  EXPECT_TRUE(ask(Data::Socks{proxy}).empty());
  auto stored = Config2::get_socks();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->proxy, proxy.proxy);
  EXPECT_EQ(stored->username, "user");
  EXPECT_EQ(stored->password, "pw-secret");
  EXPECT_EQ(capture.count("socks updated"), 1u);
  EXPECT_EQ(capture.count("server restart"), 1u);
  EXPECT_TRUE(libzandorix::rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS().should_exit.load());
  EXPECT_EQ(capture.count("direct network changed (true -> false)"), 1u);

  // Settings with an empty proxy clear, and still restart and log.
  EXPECT_TRUE(ask(Data::Socks{Socks5Server{"", "user", "pw-secret"}}).empty());
  // The user name and password sent along with the empty proxy are not kept either: the whole
  // entry is gone.
  EXPECT_FALSE(Config2::get_socks().has_value());
  EXPECT_EQ(capture.count("socks updated"), 2u);
  EXPECT_EQ(capture.count("server restart"), 2u);
  EXPECT_EQ(capture.count("direct network changed (false -> true)"), 1u);
  // An answer from the peer is not a write.
  EXPECT_TRUE(ask(Data::SocksWs{std::pair{std::optional<Socks5Server>(proxy), std::string("Y")}})
                  .empty());
  EXPECT_FALSE(Config2::get_socks().has_value());
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("pw-secret"), std::string::npos) << r.message;
  }
}

TEST_F(HandlerConfigTest, SocksRead_AnswersTheSettingsInForce) {
  using libzandorix::ipc::Socks5Server;
  // With no proxy stored the plain form answers empty, while the combined form still answers with
  // a pair: no proxy and an empty websocket text.
  EXPECT_EQ(ask_one(Data::Socks{}), Data(Data::Socks{}));
  EXPECT_EQ(ask_one(Data::SocksWs{}),
            Data(Data::SocksWs{std::pair{std::optional<Socks5Server>(), std::string()}}));
  const Socks5Server proxy{"socks5://127.0.0.1:1080", "user", "pw"};
  EXPECT_TRUE(ask(Data::Socks{proxy}).empty());
  EXPECT_EQ(ask_one(Data::Socks{}), Data(Data::Socks{proxy}));
  Config2::set_option("allow-websocket", "Y");
  EXPECT_EQ(ask_one(Data::SocksWs{}),
            Data(Data::SocksWs{std::pair{std::optional<Socks5Server>(proxy), std::string("Y")}}));
}

TEST_F(HandlerConfigTest, SyncConfigWrite_ReplacesRecordsAndAnnouncesAfterReply) {
  Config::set_id("333333333");
  Config2::set_options({{"x", "1"}});
  // The records as a peer would send them: the current pair, in the message form.
  libzandorix::ipc::ConfigRecords records;
  {
    // The message has record types of its own, so the fields are copied one by one. A field left
    // out here would differ from the stored record and could make the first, unchanged write below
    // look like a change.
    const auto c = Config::get();
    records.first.id = c.id;
    records.first.enc_id = c.enc_id;
    records.first.password = c.password;
    records.first.salt = c.salt;
    records.first.key_confirmed = c.key_confirmed;
    records.first.key_pair = c.key_pair;
    const auto c2 = Config2::get();
    records.second.rendezvous_server = c2.rendezvous_server;
    records.second.nat_type = c2.nat_type;
    records.second.serial = c2.serial;
    records.second.unlock_pin = c2.unlock_pin;
    records.second.trusted_devices = c2.trusted_devices;
    for (const auto& [k, v] : c2.options) records.second.options.emplace(k, v);
  }

  // The same records again: the stored file stays, nothing is announced.
  const auto inode = record_inode("2");
  ASSERT_NE(inode, 0u);
  qem_common::log::Capture capture;
  EXPECT_EQ(ask_one(Data::SyncConfig{records}), Data(Data::SyncConfig{}));
  EXPECT_EQ(record_inode("2"), inode);
  EXPECT_EQ(capture.count("server restart"), 0u);

  // Changed records replace the stored ones; the change is announced.
  records.first.id = "444444444";
  // One field changes in each record, so both halves of the pair are seen to be stored. Option "x"
  // survives because the records sent still contain it.
  records.second.options["stop-service"] = "Y";
  EXPECT_EQ(ask_one(Data::SyncConfig{records}), Data(Data::SyncConfig{}));
  EXPECT_EQ(Config::get_id(), "444444444");
  EXPECT_EQ(Config2::get_option("stop-service"), "Y");
  EXPECT_EQ(Config2::get_option("x"), "1");
  // The count was 0 after the identical records, so this single restart comes from the changed
  // ones.
  EXPECT_EQ(capture.count("server restart"), 1u);
}

TEST_F(HandlerConfigTest, SyncConfigRead_AnswersTheCurrentRecords) {
  Config::set_id("333333333");
  Config2::set_options({{"x", "1"}});
  auto r = ask_one(Data::SyncConfig{});
  ASSERT_TRUE(r && r->get<Data::SyncConfig>().value);
  // Refers into r, so r has to outlive the checks below. The test above it makes sure a value is
  // present before it is dereferenced.
  const auto& records = *r->get<Data::SyncConfig>().value;
  EXPECT_EQ(records.first.id, "333333333");
  EXPECT_EQ(records.second.options.at("x"), "1");
}

TEST_F(HandlerConfigTest, TrustedDevices_RemoveAndClear) {
  using qem_common::config::TrustedDevice;
  const auto now = qem_common::config::trusted_devices::now_ms();
  Config2::set_trusted_devices({TrustedDevice{"hw-1", now, "1", "one", "Mac"},
                                TrustedDevice{"hw-2", now, "2", "two", "Linux"},
                                TrustedDevice{"hw-3", now, "3", "three", "Mac"}});
  // One id exists and one does not: the known device is removed, the unknown id is passed over,
  // and the remaining two keep their order.
  EXPECT_TRUE(ask(Data::RemoveTrustedDevices{{qem_common::json::SharedBytes::from_text("hw-2"),
                                               qem_common::json::SharedBytes::from_text("nope")}})
                  .empty());
  auto left = Config2::get_trusted_devices();
  // Stops the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].hwid, "hw-1");
  EXPECT_EQ(left[1].hwid, "hw-3");
  EXPECT_EQ(read_config("trusted-devices"), Config2::get_trusted_devices_json());
  EXPECT_TRUE(ask(Data::ClearTrustedDevices{}).empty());
  EXPECT_TRUE(Config2::get_trusted_devices().empty());
}

}  // namespace
