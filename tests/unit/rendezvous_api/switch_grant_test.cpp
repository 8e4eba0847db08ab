// The switch-grant registration against a Python stand-in of the API endpoint
// (switch_grant_fake.py) that checks the Ed25519 signature and the verifier with
// PyNaCl, records every request and answers from a reply table.

#include "libzandorix/qems_http/switch_grant.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "connect_test_options.hpp"
#include "peer_process.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"

namespace {

namespace asio = boost::asio;
namespace sync = libzandorix::qems_http::sync;
namespace json = qem_common::json;
using qem_common::log::Level;

constexpr const char* kCode = "0b7d7c1e-5c1a-4c43-9d55-2f4a3c0f6e21";
// An API base address may carry a token in its path; it never reaches a log line.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kFake = ZANDORIX_SOURCE_DIR "/tests/unit/rendezvous_api/switch_grant_fake.py";

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// One request as the fake saw and judged it.
struct Seen {
  std::string path, content_type, body, id, timestamp, verifier, signature, keys;
  bool signature_ok = false, verifier_ok = false, all_strings = false, code_in_body = true;
};

class SwitchGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The option snapshot holds this API server in every test of this program
    // (the POST tests set the same); hosts, not ports, decide the fall-back.
    options_.set("api-server", "https://127.0.0.1:8443");
    options_.set("allow-websocket", "N");
    options_.erase("proxy-url");
    // The relay of the fall-back goes to a port nothing listens on.
    options_.set("custom-rendezvous-server", fmt::format("127.0.0.1:{}", peer::free_port()));
    id_ = qem_common::config::Config::get_id();
    public_key_ = qem_common::config::Config::get_key_pair().public_key;
  }

  // Starts the fake with `replies` ("STATUS:BODY", the last repeated).
  void start_fake(const std::vector<std::string>& replies) {
    port_ = peer::free_port();
    std::vector<std::string> argv{"/usr/bin/python3", kFake, std::to_string(port_),
                                  record_path().string(), b64(public_key_), kCode};
    argv.insert(argv.end(), replies.begin(), replies.end());
    ASSERT_TRUE(fake_.start(argv, dir_.path() / "fake.log"));
    ASSERT_TRUE(fake_.wait_listening(port_)) << fake_.log();
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::filesystem::path record_path() const { return dir_.path() / "requests.jsonl"; }

  // Runs one registration to its end.
  void run(std::string api_base, std::string code = kCode) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, sync::detail::register_switch_grant_at(std::move(api_base), std::move(code)),
                   [&](std::exception_ptr e) {
                     done = true;
                     EXPECT_FALSE(e);
                   });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(done) << "the registration did not end";
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      json::Reader r(line);
      auto v = r.parse_value();
      EXPECT_TRUE(v && v->is_object()) << line;
      if (!v || !v->is_object()) continue;
      Seen s;
      for (const auto& m : v->as_object()) {
        const auto k = m.key.view();
        if (k == "path") s.path = m.value.as_string();
        if (k == "body") s.body = m.value.as_string();
        if (k == "signature_ok") s.signature_ok = m.value.as_bool();
        if (k == "verifier_ok") s.verifier_ok = m.value.as_bool();
        if (k == "all_strings") s.all_strings = m.value.as_bool();
        if (k == "code_in_body") s.code_in_body = m.value.as_bool();
        if (k == "parse_error") ADD_FAILURE() << m.value.as_string();
        if (k == "keys")
          for (const auto& e : m.value.as_array()) s.keys += std::string(e.as_string()) + ",";
        if (k == "headers")
          for (const auto& h : m.value.as_object())
            if (h.key.view() == "content-type") s.content_type = h.value.as_string();
      }
      // The body's own members, as sent.
      json::Reader br(s.body);
      if (auto b = br.parse_value(); b && b->is_object())
        for (const auto& m : b->as_object()) {
          if (!m.value.is_string()) continue;
          const auto k = m.key.view();
          if (k == "id") s.id = m.value.as_string();
          if (k == "timestamp") s.timestamp = m.value.as_string();
          if (k == "switch_code_verifier") s.verifier = m.value.as_string();
          if (k == "signature") s.signature = m.value.as_string();
        }
      out.push_back(std::move(s));
    }
    return out;
  }

  // The messages of level `level` (target libzandorix::qems_http::sync).
  static std::vector<std::string> lines(const qem_common::log::Capture& c, Level level) {
    std::vector<std::string> out;
    for (const auto& r : c.records())
      if (r.level == level && r.target == "libzandorix::qems_http::sync") out.push_back(r.message);
    return out;
  }

  // No log line holds the API URL's path (with its token), the code or credentials.
  static void expect_no_url_in_logs(const qem_common::log::Capture& c) {
    for (const auto& r : c.records()) {
      EXPECT_EQ(r.message.find("/api/switch-grant"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("user:"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find(kCode), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
    }
  }

  connect_test::ScopedOptions options_;
  peer::TempDir dir_;
  peer::Process fake_;
  std::uint16_t port_ = 0;
  std::string id_, public_key_;
};

TEST_F(SwitchGrantTest, Accepted_OneSignedRequestOfFourStringsAndNoLogLine) {
  start_fake({R"(200:{"accepted":true})"});
  qem_common::log::Capture capture;
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  run(base());
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, "/api/switch-grant");
  EXPECT_EQ(s[0].content_type, "application/json");
  EXPECT_EQ(s[0].keys, "id,signature,switch_code_verifier,timestamp,");
  EXPECT_TRUE(s[0].all_strings);
  EXPECT_TRUE(s[0].signature_ok);
  EXPECT_TRUE(s[0].verifier_ok);
  EXPECT_FALSE(s[0].code_in_body) << "only the verifier leaves the device";
  EXPECT_EQ(s[0].id, id_);
  EXPECT_EQ(s[0].verifier, sync::switch_code_verifier(kCode));
  EXPECT_EQ(s[0].signature.size(), 88u);
  const std::string compact = fmt::format(
      R"({{"id":"{}","signature":"{}","switch_code_verifier":"{}","timestamp":"{}"}})", s[0].id,
      s[0].signature, s[0].verifier, s[0].timestamp);
  EXPECT_EQ(s[0].body, compact) << "compact, in this order";
  const long long ts = std::stoll(s[0].timestamp);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
}

TEST(SwitchCodeVerifier, StableAndNotTheCode) {
  const std::string v = sync::switch_code_verifier(kCode);
  EXPECT_EQ(v.size(), 44u);
  EXPECT_EQ(v, sync::switch_code_verifier(kCode));
  EXPECT_NE(v, sync::switch_code_verifier("0b7d7c1e-5c1a-4c43-9d55-2f4a3c0f6e22"));
}

// The reply table: what the server answers, how many requests it sees, the
// timestamp of the second one, and the log lines.
TEST_F(SwitchGrantTest, ReplyTable) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::size_t requests;
    std::string second_timestamp;  // "" when there is no second request
    std::vector<std::string> warnings, errors;
  };
  const std::string retry = "Switch grant timestamp rejected, retrying with server time";
  const std::string rejected = "Failed to register switch grant: rejected by server";
  const std::string missing = "Failed to register switch grant: missing accepted response";
  const Case cases[] = {
      {"server time, then accepted", {R"(200:{"accepted":false,"server_time":1700000000})", R"(200:{"accepted":true})"},
       2, "1700000000", {retry}, {}},
      {"server time twice", {R"(200:{"accepted":false,"server_time":1700000000})"},
       2, "1700000000", {retry}, {"Failed to register switch grant after retrying with server time"}},
      {"negative server time keeps its sign", {R"(200:{"server_time":-5,"accepted":false})", R"(200:{"accepted":true})"},
       2, "-5", {retry}, {}},
      {"largest signed time", {R"(200:{"accepted":false,"server_time":9223372036854775807})", R"(200:{"accepted":true})"},
       2, "9223372036854775807", {retry}, {}},
      {"time as a string", {R"(200:{"accepted":false,"server_time":"1700000000"})"}, 1, "", {}, {rejected}},
      {"time with an exponent", {R"(200:{"accepted":false,"server_time":1.7e9})"}, 1, "", {}, {rejected}},
      {"time with a fraction", {R"(200:{"accepted":false,"server_time":1700000000.0})"}, 1, "", {}, {rejected}},
      {"time beyond 64 signed bits", {R"(200:{"accepted":false,"server_time":9223372036854775808})"}, 1, "", {}, {rejected}},
      {"no time", {R"(200:{"accepted":false})"}, 1, "", {}, {rejected}},
      {"accepted as a string", {R"(200:{"accepted":"true"})"}, 1, "", {}, {missing}},
      {"no accepted", {R"(200:{"server_time":1})"}, 1, "", {}, {missing}},
      {"not an object", {R"(200:[true])"}, 1, "", {}, {missing}},
      {"client error with an accepting body", {R"(404:{"accepted":true})"}, 1, "", {}, {}},
      {"not JSON", {"200:<html>"}, 1, "", {},
       {"Failed to register switch grant: invalid response: expected value at line 1 column 1"}},
      {"trailing characters", {R"(200:{"accepted":true} x)"}, 1, "", {},
       {"Failed to register switch grant: invalid response: trailing characters at line 1 column 19"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_path());
    start_fake(c.replies);
    qem_common::log::Capture capture;
    run(base());
    fake_.stop();
    const auto s = seen();
    ASSERT_EQ(s.size(), c.requests);
    for (const auto& r : s) {
      EXPECT_TRUE(r.signature_ok) << "the signature covers the timestamp sent";
      EXPECT_TRUE(r.verifier_ok);
    }
    if (c.requests == 2) {
      EXPECT_EQ(s[1].timestamp, c.second_timestamp);
      EXPECT_EQ(s[1].id, s[0].id);
      EXPECT_EQ(s[1].verifier, s[0].verifier);
      EXPECT_NE(s[1].signature, s[0].signature);
    }
    EXPECT_EQ(lines(capture, Level::Warn), c.warnings);
    EXPECT_EQ(lines(capture, Level::Error), c.errors);
    expect_no_url_in_logs(capture);
  }
}

TEST_F(SwitchGrantTest, NoOrPublicApiServer_NothingSentNothingLogged) {
  start_fake({R"(200:{"accepted":true})"});
  qem_common::log::Capture capture;
  run("");
  run("https://public.zandorix.invalid");
  run("https://api.public.zandorix.invalid:21114");
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
}

// A 5xx answer from the API server goes once through the rendezvous relay; when
// that fails too the 5xx body is the reply. A closed HTTP port is the POST error.
TEST_F(SwitchGrantTest, FallBack_ServerErrorThenFailedRelayAndClosedPort) {
  start_fake({"503:busy"});
  {
    qem_common::log::Capture capture;
    run(fmt::format("http://user:hunter2@127.0.0.1:{}/zx/{}", port_, kToken));
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].path, fmt::format("/zx/{}/api/switch-grant", kToken));
    EXPECT_TRUE(lines(capture, Level::Warn).empty());
    std::vector<std::string> common_warnings;
    for (const auto& r : capture.records())
      if (r.level == Level::Warn && r.target == "libzandorix::common") common_warnings.push_back(r.message);
    ASSERT_EQ(common_warnings.size(), 2u);
    EXPECT_EQ(common_warnings[0],
              fmt::format("HTTP POST to http://127.0.0.1:{} failed or 5xx (result: Ok(503)), trying TCP "
                          "proxy fallback", port_));
    EXPECT_TRUE(common_warnings[1].starts_with("TCP proxy fallback also failed: ")) << common_warnings[1];
    EXPECT_EQ(lines(capture, Level::Error),
              std::vector<std::string>{
                  "Failed to register switch grant: invalid response: expected value at line 1 column 1"});
    expect_no_url_in_logs(capture);
  }
  fake_.stop();
  {
    qem_common::log::Capture capture;
    run(fmt::format("{}/zx/{}", base(), kToken));
    const auto errors = lines(capture, Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to register switch grant: CURLE_COULDNT_CONNECT(7): "))
        << errors[0];
    EXPECT_TRUE(capture.contains("TCP proxy fallback also failed: ")) << "the relay was tried";
    expect_no_url_in_logs(capture);
  }
}

TEST_F(SwitchGrantTest, NonAsciiDeviceId_SignedAsUtf8AndSentUnchanged) {
  const std::string saved = id_;
  const std::string id = "g\xC3\xA9r\xC3\xA4t-\xE2\x82\xAC";
  qem_common::config::Config::set_id(id);
  start_fake({R"(200:{"accepted":true})"});
  run(base());
  qem_common::config::Config::set_id(saved);
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].id, id);
  EXPECT_NE(s[0].body.find(id), std::string::npos) << "not escaped: " << s[0].body;
  EXPECT_TRUE(s[0].signature_ok);
}

TEST_F(SwitchGrantTest, DeviceKeyNot64Bytes_ErrorAndNothingSent) {
  // The pair made in SetUp is stored by a thread of its own: let it land first.
  qem_common::config::test_hooks::wait_for_key_pair_stores();
  auto record = qem_common::config::Config::get();
  const auto saved = record.key_pair;
  record.key_pair = qem_common::config::KeyPair(qem_common::Secret(std::string(32, 'k')), public_key_);
  ASSERT_TRUE(qem_common::config::Config::set(record));
  start_fake({R"(200:{"accepted":true})"});
  qem_common::log::Capture capture;
  run(base());
  record = qem_common::config::Config::get();
  record.key_pair = saved;
  ASSERT_TRUE(qem_common::config::Config::set(record));
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(lines(capture, Level::Error),
            std::vector<std::string>{"Failed to register switch grant: no device key"});
}

}  // namespace
