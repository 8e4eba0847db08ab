// The software-version check: the version numbers, the request body, the strict
// reply reader, and whole checks against a Python fake of the update service.

#include "libzandorix/common/version_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "connect_test_options.hpp"
#include "libzandorix/flutter/push_global_event.hpp"
#include "libzandorix/qems_http/http_client.hpp"
#include "libzandorix/ui_interface/ui_options.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/system_facts.hpp"
#include "peer_process.hpp"
#include "qem_common/fingerprint/fingerprint.hpp"
#include "qem_common/tls/test_trust.hpp"
#include "qem_common/tls/tls_cache.hpp"
#include "qem_common/version.hpp"

namespace {

namespace common = libzandorix::common;
using qem_common::tls::TlsType;

// Parts are folded with a factor of 1000, the last one counts ten times, and a number after the
// hyphen is added: 1.2.3-4-5 gives (1*1000+2)*1000 + 3*10 + 4 = 1002034, with the 5 ignored. A
// part that does not parse or overflows counts as 0, so ver1.6.0 gives 6*1000 = 6000. The number
// of parts matters: 7 gives 70, not 7000000.
TEST(VersionToNumber, Table) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1.5.0", 1'005'000},  {"1.5.1", 1'005'010},   {"1.5.0-1", 1'005'001},
      {"1.4.99", 1'004'990}, {"", 0},                {"ver1.6.0", 6'000},
      {"app-1.6.0", 0},      {"1.6.0", 1'006'000},   {"+1.+2.+3", 1'002'030},
      {"1..3", 1'000'030},   {"1.2.3-x", 1'002'030}, {"1.2.3-4-5", 1'002'034},
      {"7", 70},             {"1.2", 1'020},         {"99999999999999999999.1", 10},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(qem_common::version_to_number(text), number) << text;
}

// The texts are compared byte for byte, so the order of members is part of the request format. The
// id is sent as an array of numbers, one per byte, and an empty id as [].
TEST(VersionCheckRequest, MembersInOrderWithoutWhiteSpace) {
  std::vector<std::uint8_t> id = {0, 7, 255};
  EXPECT_EQ(common::version_check_request("13.6.1", id),
            R"({"os":"macos","os_version":"13.6.1","arch":"x86_64","device_id":[0,7,255],)"
            R"("typ":"zandorix-client"})");
  // A quote, a backslash and a newline in the OS version must each come out escaped, or the body
  // would no longer be valid JSON.
  EXPECT_EQ(common::version_check_request("a\"b\\\n", {}),
            R"({"os":"macos","os_version":"a\"b\\\n","arch":"x86_64","device_id":[],)"
            R"("typ":"zandorix-client"})");
  EXPECT_EQ(common::update_finish_event("https://x/1.6.0"),
            R"({"name":"check_software_update_finish","url":"https://x/1.6.0"})");
}

TEST(VersionCheckResponse, StrictReader) {
  struct Case {
    const char* body;
    std::optional<std::string> url;  // nullopt: an error
  };
  // The record may be an object or an array holding the url as its only element. A missing url
  // reads as an empty string, which is a success, while unknown members are skipped. A repeated
  // url, a second array element, a url that is not a string, bytes that are not UTF-8 and text
  // after the record are errors.
  const Case cases[] = {
      {R"({"url":"https://h/d/1.6.0"})", "https://h/d/1.6.0"},
      {R"( {"x":[1,{"y":2}],"url":"u","z":null} )", "u"},
      {"{}", ""},
      {R"(["u"])", "u"},
      {"[]", ""},
      {"  [ \"u\" ]\n", "u"},
      {R"({"url":"a","url":"b"})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"({"url":"a"} x)", std::nullopt},
      {R"({"url":"a"}{})", std::nullopt},
      {R"({"url":1})", std::nullopt},
      {R"({"url":null})", std::nullopt},
      {"\"u\"", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{\"url\":\"\xff\"}", std::nullopt},
      {R"({"url":"a")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = common::parse_version_check_response(c.body);
    EXPECT_EQ(r.has_value(), c.url.has_value()) << c.body;
    // A mismatch of the two is already reported above; this only keeps either from being read
    // while empty.
    if (r && c.url) {
      EXPECT_EQ(*r, *c.url) << c.body;
    }
  }
}

class Facts final : public macsys::SystemFacts {
 public:
  // The explicit length keeps the NUL and what follows it inside the string: 6 + 1 + 4 = 11 bytes.
  // The tests expect "13.6.1" in the request, so the text must be cut at the NUL.
  std::string os = std::string("13.6.1\0tail", 11);
  std::vector<macsys::ProcessorInfo> processors() const override { return {{"CPU"}}; }
  macsys::Result<std::uint64_t> cpu_frequency_hz() const override { return 2'000'000'000; }
  macsys::Result<std::uint64_t> registry_max_frequency_mhz() const override { return 1; }
  macsys::Result<std::int64_t> physical_cpu() const override { return 1; }
  macsys::Result<std::string> os_product_version() const override { return os; }
};

// Makes each program launched through the runner fail, so results cannot depend on the tools of
// the machine running the tests.
class NoPrograms final : public macsys::ProcessRunner {
 public:
  macsys::Result<macsys::ProcessOutput> run(const macsys::ProcessRequest&) const override {
    return macsys::make_error("not here");
  }
};

// Runs whole checks against a local TLS server. The url, trust roots, TLS cache, event sink and
// post hook are process-wide, so SetUp puts them in a known state and TearDown undoes the
// overrides. Tests steer the server through the reply file and read what it received from the
// record file.
class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = peer::make_test_pki(dir_, error);
    ASSERT_TRUE(error.empty()) << error;
    // A second authority that did not sign the server's certificate; trusting it instead of the
    // first makes the handshake fail.
    other_pki_ = peer::make_test_pki(other_dir_, error);
    ASSERT_TRUE(error.empty()) << error;
    const auto program = peer::find_program({"/usr/bin/python3"});
    ASSERT_FALSE(program.empty());
    record_ = dir_.str("record.jsonl");
    reply_ = dir_.str("reply");
    set_reply(200, "{}");
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      port_ = peer::free_port();
      // A fresh process object for each attempt; the assignment destroys the one that did not come
      // up.
      fake_ = std::make_unique<peer::Process>();
      ASSERT_TRUE(fake_->start({program, std::string(ZANDORIX_SOURCE_DIR) +
                                             "/tests/unit/http/version_fake.py",
                                "--port", std::to_string(port_), "--cert",
                                pki_.server_cert.string(), "--key", pki_.server_key.string(),
                                "--record", record_, "--reply", reply_},
                               dir_ / "fake.log"));
      up = fake_->wait_listening(port_);
    }
    ASSERT_TRUE(up) << fake_->log();
    url_ = fmt::format("https://127.0.0.1:{}/version/latest", port_);
    common::testing::set_version_check_url(url_);
    // The cache outlives a single test, and a TLS kind remembered from an earlier one would change
    // which stack is tried first.
    qem_common::tls::reset_tls_cache();
    // Switched on for all these tests, so that the refusal of invalid certificates is shown to
    // hold even with this option set.
    options_.set("allow-insecure-tls-fallback", "Y");
    trust(true, true);
    libzandorix::flutter::register_event_sink("main", 42);
    // The hook captures this fixture, so TearDown has to remove it before the object is gone.
    libzandorix::flutter::install_post_message(
        [this](std::int64_t port, std::int64_t tag, const std::string& text) {
          posted_.push_back(fmt::format("{}:{}:{}", port, tag, text));
          return true;
        });
  }
  void TearDown() override {
    libzandorix::flutter::install_post_message({});
    libzandorix::flutter::register_event_sink("main", std::nullopt);
    common::testing::set_version_check_url(std::nullopt);
    libzandorix::qems_http::http_client::testing::set_builtin_trust_override(std::nullopt);
    qem_common::tls::testing::set_system_roots_file(std::nullopt);
    qem_common::tls::reset_tls_cache();
  }
  // Sets the trust of the two TLS stacks separately: true means the authority behind the server's
  // certificate, false the unrelated one. The built-in stack takes the PEM text, the platform
  // stack the path of a file.
  void trust(bool builtin, bool platform) {
    libzandorix::qems_http::http_client::testing::set_builtin_trust_override(
        builtin ? pki_.ca_pem : other_pki_.ca_pem);
    qem_common::tls::testing::set_system_roots_file(
        (platform ? pki_.ca_cert : other_pki_.ca_cert).string());
  }
  // The first line is the status and the rest is the body, so (404, "{}") is stored as "404\n{}".
  // The server is not restarted, so a new reply takes effect for the next request.
  void set_reply(int status, const std::string& body) {
    test_support::write_file(reply_, std::to_string(status) + "\n" + body);
  }
  // run() returns once the coroutine has finished, so get() does not block; an exception thrown
  // inside the coroutine comes out of get().
  qem_common::Result<void> check() {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, common::check_software_update(), boost::asio::use_future);
    io.run();
    return fut.get();
  }
  // The server records one line per request, so counting newlines counts the requests that got
  // past the handshake.
  std::size_t requests() const {
    const auto text = test_support::read_file(record_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Each guard is declared after the object it installs, so it is destroyed first and the fake is
  // never in force after its end.
  Facts facts_;
  macsys::ScopedSystemFacts facts_guard_{facts_};
  NoPrograms programs_;
  macsys::ScopedProcessRunner programs_guard_{programs_};
  peer::TempDir dir_, other_dir_;
  peer::TestPki pki_, other_pki_;
  std::unique_ptr<peer::Process> fake_;
  std::uint16_t port_ = 0;
  std::string record_, reply_, url_;
  connect_test::ScopedOptions options_;
  std::vector<std::string> posted_;
};

TEST_F(VersionCheckTest, RequestCarriesTheMachineDescription) {
  ASSERT_TRUE(check());
  ASSERT_EQ(requests(), 1u);
  const auto body = test_support::read_file(record_ + ".last-body");
  std::vector<std::string> names(qem_common::fingerprint::kFieldNames.begin(),
                                 qem_common::fingerprint::kFieldNames.end());
  // Computed here from the same field names and under the same fake facts, so the body can be
  // compared as a whole rather than by its shape.
  const auto device_id = qem_common::fingerprint::cached_fingerprint(names);
  ASSERT_EQ(device_id.size(), 96u);
  EXPECT_EQ(body, common::version_check_request("13.6.1", device_id));
  EXPECT_TRUE(body.starts_with(R"({"os":"macos","os_version":"13.6.1","arch":"x86_64","device_id":[)"));
  EXPECT_TRUE(body.ends_with(R"(],"typ":"zandorix-client"})"));
  const auto record = test_support::read_file(record_);
  EXPECT_NE(record.find(R"("path": "/version/latest")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"(["Content-Type", "application/json"])"), std::string::npos) << record;
  EXPECT_EQ(record.find("User-Agent"), std::string::npos) << record;

  // An OS version that is not UTF-8 is sent as the empty string.
  facts_.os = "\xff\xfe";
  ASSERT_TRUE(check());
  EXPECT_TRUE(test_support::read_file(record_ + ".last-body")
                  .starts_with(R"({"os":"macos","os_version":"","arch")"));
}

TEST_F(VersionCheckTest, ReplyTable) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string stored;  // software_update_url afterwards
  };
  const std::string base = "https://release.example/dl/";
  // The version is what follows the last slash of the url, and it counts as newer only above the
  // program's own. 1.5.0 is not newer but 1.5.0-1 is, which puts the program's own number at
  // 1005000. A readable reply without a newer version clears the stored url, while an unreadable
  // one leaves it alone. The HTTP status plays no part: the 404 row is stored like the others.
  const Case cases[] = {
      {200, R"({"url":")" + base + R"(1.5.1"})", true, base + "1.5.1"},
      {200, R"({"url":")" + base + R"(1.5.0"})", true, ""},
      {200, R"({"url":")" + base + R"(1.5.0-1"})", true, base + "1.5.0-1"},
      {200, R"({"url":")" + base + R"(1.4.99"})", true, ""},
      {200, R"({"url":")" + base + R"("})", true, ""},
      {200, R"({"url":""})", true, ""},
      {200, R"({"url":")" + base + R"(ver1.6.0"})", true, ""},
      {200, R"({"url":")" + base + R"(app-1.6.0"})", true, ""},
      {200, R"({"url":")" + base + R"(1.6.0","extra":1})", true, base + "1.6.0"},
      {200, R"({})", true, ""},
      {404, R"({"url":")" + base + R"(1.6.0"})", true, base + "1.6.0"},
      {200, R"([")" + base + R"(1.6.0"])", true, base + "1.6.0"},
      {200, "1.6.0", false, "unchanged"},
      {200, R"({"url":"a","url":"b/1.9.0"})", false, "unchanged"},
      {200, R"(["a","b"])", false, "unchanged"},
      {200, R"({"url":"x/1.9.0"} trailing)", false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A marker that no reply contains, so a url that was cleared can be told from one that was not
    // touched.
    common::set_software_update_url("unchanged");
    posted_.clear();
    set_reply(c.status, c.body);
    auto r = check();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    EXPECT_EQ(common::software_update_url(), c.stored);
    const bool newer = c.ok && !c.stored.empty();
    if (newer) {
      ASSERT_EQ(posted_.size(), 1u);
      // 42 is the port registered in SetUp, and 0 is the tag the event is posted with.
      EXPECT_EQ(posted_[0], "42:0:" + common::update_finish_event(c.stored));
    } else {
      EXPECT_TRUE(posted_.empty());
    }
  }
}

TEST_F(VersionCheckTest, NoSinkDropsTheEventButStoresTheUrl) {
  libzandorix::flutter::register_event_sink("main", std::nullopt);
  set_reply(200, R"({"url":"https://r/1.7.0"})");
  ASSERT_TRUE(check());
  EXPECT_EQ(common::software_update_url(), "https://r/1.7.0");
  EXPECT_TRUE(posted_.empty());
  // The three outcomes are distinct: nullopt means that no sink is registered, and false, below,
  // that there is a sink but nothing to post with.
  EXPECT_EQ(libzandorix::flutter::push_global_event("main", "x"), std::nullopt);
  libzandorix::flutter::register_event_sink("main", 1);
  libzandorix::flutter::install_post_message({});
  EXPECT_EQ(libzandorix::flutter::push_global_event("main", "x"), false);
}

TEST_F(VersionCheckTest, BuiltinFailureRetriesOnceWithPlatform) {
  // The built-in stack now distrusts the server while the platform stack trusts it, so only the
  // second attempt can succeed.
  trust(false, true);
  set_reply(200, R"({"url":"https://r/1.0.0"})");
  ASSERT_TRUE(check());
  EXPECT_EQ(requests(), 1u);  // the failed handshake never reached the fake
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url_), TlsType::PlatformTls);
  // False shows that the retry succeeded with certificate checks still on, and not by accepting an
  // invalid one.
  EXPECT_EQ(qem_common::tls::get_cached_tls_accept_invalid_cert(url_), false);

  // Now remembered: PlatformTls alone is used, and stays after a success.
  ASSERT_TRUE(check());
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url_), TlsType::PlatformTls);
}

TEST_F(VersionCheckTest, RememberedKindIsNotRetriedNorChangedByAFailure) {
  // Seeds the cache as an earlier success would. The platform stack could reach the server here,
  // so zero requests prove that a remembered kind is not followed by a fall-back.
  qem_common::tls::upsert_tls_cache(url_, TlsType::BuiltinTls, false);
  trust(false, true);
  common::set_software_update_url("kept");
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url_), TlsType::BuiltinTls);
  EXPECT_EQ(common::software_update_url(), "kept");
}

TEST_F(VersionCheckTest, InvalidCertificatesAreNeverAccepted) {
  // Neither stack trusts the server, so a request could arrive only if certificate checks were
  // given up, which the option set in SetUp would permit elsewhere.
  trust(false, false);
  common::set_software_update_url("kept");
  EXPECT_FALSE(check());
  EXPECT_EQ(requests(), 0u);
  // A failed check leaves nothing behind in the cache, so the next one starts again without a
  // remembered kind.
  EXPECT_EQ(qem_common::tls::get_cached_tls_type(url_), std::nullopt);
  EXPECT_EQ(common::software_update_url(), "kept");
}

TEST(UiOptions, SnapshotTakenAtFirstUse) {
  connect_test::ScopedOptions options;
  options.set("zx-ui-snapshot-a", "first");
  // This first read fixes the whole set of options and not just this key, so "first" must be set
  // before it, and the second key, set after it, reads as empty below.
  EXPECT_EQ(libzandorix::ui_interface::get_option("zx-ui-snapshot-a"), "first");
  options.set("zx-ui-snapshot-a", "second");
  options.set("zx-ui-snapshot-b", "new");
  EXPECT_EQ(libzandorix::ui_interface::get_option("zx-ui-snapshot-a"), "first");
  EXPECT_EQ(libzandorix::ui_interface::get_option("zx-ui-snapshot-b"), "");
  EXPECT_EQ(libzandorix::ui_interface::get_option("zx-never-set"), "");
}

}  // namespace
