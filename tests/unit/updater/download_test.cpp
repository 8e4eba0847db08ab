#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "libzandorix/qems_http/http_client.hpp"
#include "libzandorix/updater/download.hpp"
#include "macsys/process_runner.hpp"
#include "peer_process.hpp"
#include "qem_common/tls/tls_cache.hpp"
#include "temp_dir.hpp"
#include "zandorix/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = libzandorix::qems_http::http_client;
using libzandorix::updater::DownloadHooks;
using libzandorix::updater::detail::download_update;
using libzandorix::updater::detail::release_asset;
using libzandorix::updater::detail::status_line;
using namespace updater_test;

constexpr std::uint64_t kTestCap = 2u << 20;
const std::string kHost = kTestReleaseHost;
const std::string kReleases = "/zandorix/zandorix/releases";

std::string kept(const std::string& version) {
  return "https://" + kHost + kReleases + "/tag/" + version;
}
std::string asset_path(const std::string& version) {
  return kReleases + "/download/" + version + "/zandorix-" + version + "-x86_64.dmg";
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> download_dirs() {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with(".zandorixdownload-")) left.push_back(e.path());
  return left;
}

// nginx as the release host on 127.0.0.1:443 (the namespace's own loopback), with
// a certificate from a CA that only these tests trust; port 80 serves the same
// files over plain http, so a redirect there is refused for its scheme alone.
constexpr const char* kCrawlAddress = "127.0.0.2";

struct ReleaseServer {
  std::unique_ptr<peer::TempDir> dir;
  peer::Process nginx;
  peer::Process crawl;
  std::string ca_pem;
  std::string image;  // the 1.5.1 image
  std::string error;

  bool run(const std::vector<std::string>& argv) {
    auto r = peer::run(argv);
    if (r.status != 0) error = fmt::format("{} failed: {}", argv[0], r.err);
    return r.status == 0;
  }

  void start() {
    dir = std::make_unique<peer::TempDir>();
    const fs::path d = dir->path();
    const std::string ossl = "/usr/bin/openssl";
    write(d / "ext.cnf", fmt::format("subjectAltName=DNS:{}\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n", kHost));
    if (!run({ossl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(),
              "-days", "2", "-subj", "/CN=Zandorix update test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) ||
        !run({ossl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", (d / "srv.key").string(), "-out", (d / "srv.csr").string(), "-subj",
              "/CN=" + kHost}) ||
        !run({ossl, "x509", "-req", "-in", (d / "srv.csr").string(), "-CA",
              (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial",
              "-out", (d / "srv.pem").string(), "-days", "2", "-extfile",
              (d / "ext.cnf").string()}))
      return;
    ca_pem = test_support::read_file((d / "ca.pem").string());

    const fs::path www = d / "www";
    image = random_bytes(300 * 1024 + 17, 1);
    write(www / asset_path("1.5.1").substr(1), image);
    write(www / asset_path("big").substr(1), std::string(kTestCap + 1, 'b'));
    write(www / asset_path("at-cap").substr(1), random_bytes(kTestCap, 2));
    write(www / asset_path("gzip").substr(1), std::string(2 * kTestCap, '\0'));
    write(www / asset_path("slow").substr(1), random_bytes(1 << 20, 3));
    write(www / asset_path("trickle").substr(1), random_bytes(320 * 1024, 4));
    write(www / asset_path("empty").substr(1), "");
    fs::create_directories(d / "logs");
    const std::string target = "https://" + kHost + asset_path("1.5.1");
    const std::string conf = fmt::format(
        "daemon off;\nmaster_process off;\nerror_log {0}/logs/error.log;\npid {0}/nginx.pid;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n access_log off;\n client_body_temp_path {0}/body;\n proxy_temp_path {0}/proxy;\n"
        " fastcgi_temp_path {0}/fastcgi;\n uwsgi_temp_path {0}/uwsgi;\n scgi_temp_path {0}/scgi;\n"
        " types {{ application/octet-stream dmg; }}\n default_type application/octet-stream;\n"
        " root {0}/www;\n"
        // Each request line as it came, for the tests of what is sent where.
        " log_format asked '$request_method $request_uri';\n"
        " server {{ listen 127.0.0.1:80; access_log {0}/logs/plain.log asked; }}\n"
        " server {{\n  listen 127.0.0.1:443 ssl;\n  server_name {1};\n"
        "  access_log {0}/logs/tls.log asked;\n"
        "  ssl_certificate {0}/srv.pem;\n  ssl_certificate_key {0}/srv.key;\n"
        "  location {2}/download/redirect-http/ {{ return 302 http://{1}{3}; }}\n"
        "  location {2}/download/redirect-https/ {{ return 302 {4}; }}\n"
        "  location {2}/download/redirect-nowhere/ {{ return 302 https://127.0.0.1:1/x.dmg; }}\n"
        "  location {2}/download/slow/ {{ limit_rate 256k; }}\n"
        "  location {2}/download/trickle/ {{ limit_rate 8k; }}\n"
        "  location {2}/download/gzip/ {{ gzip on; gzip_min_length 1; "
        "gzip_types application/octet-stream; }}\n"
        " }}\n}}\n",
        d.string(), kHost, kReleases, asset_path("1.5.1"), target);
    write(d / "nginx.conf", conf);
    if (!nginx.start({"/usr/sbin/nginx", "-p", d.string(), "-c", (d / "nginx.conf").string()},
                     d / "nginx.log") ||
        !nginx.wait_listening(443)) {
      error = "nginx did not start: " + nginx.log() +
              test_support::read_file((d / "logs/error.log").string());
      return;
    }
    http::testing::set_builtin_trust_override(ca_pem);

    // The crawling release host, at an address of its own: the name is moved there
    // for the rows that use it.
    write(d / "crawl.mode", "silent");
    const std::string ready = (d / "crawl.ready").string();
    if (!crawl.start({"/usr/bin/python3",
                      std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/updater/crawl_server.py",
                      (d / "srv.pem").string(), (d / "srv.key").string(), kCrawlAddress, "443",
                      (d / "crawl.mode").string(), ready},
                     d / "crawl.log")) {
      error = "the crawl server did not start";
      return;
    }
    for (int i = 0; i < 1000 && !fs::exists(ready) && crawl.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(ready)) error = "the crawl server did not listen: " + crawl.log();
  }

  // Request lines ("METHOD /path") each server has logged since the last call.
  std::vector<std::string> asked(const std::string& log) {
    const std::string text = test_support::read_file(dir->str("logs/" + log));
    std::size_t& seen = seen_[log];
    std::vector<std::string> lines;
    std::istringstream in(text.substr(std::min(seen, text.size())));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    seen = text.size();
    return lines;
  }
  std::map<std::string, std::size_t> seen_;
};

// Moves the release host's name to the crawl server for one scope, with `mode`.
class CrawlingHost {
 public:
  CrawlingHost(ReleaseServer& server, const std::string& mode) {
    write(server.dir->path() / "crawl.mode", mode);
    resolve_release_host_to(kCrawlAddress);
  }
  ~CrawlingHost() { resolve_release_host_to("127.0.0.1"); }
  CrawlingHost(const CrawlingHost&) = delete;
  CrawlingHost& operator=(const CrawlingHost&) = delete;
};

ReleaseServer* g_server = nullptr;

// What the installer was handed, and the image as it was at that moment.
struct InstallCall {
  std::string image_path, version, content;
  mode_t dir_mode = 0;
  uid_t dir_uid = 1;
};

class DownloadTest : public NamespaceTest {
 protected:
  static void SetUpTestSuite() {
    if (!namespace_error().empty()) return;
    g_server = new ReleaseServer;
    g_server->start();
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
    http::testing::set_builtin_trust_override(std::nullopt);
  }

  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(g_server && g_server->error.empty()) << (g_server ? g_server->error : "");
    for (const auto& d : download_dirs()) fs::remove_all(d);
  }

  DownloadHooks hooks() {
    DownloadHooks h;
    h.no_active_session = [this] { return idle_; };
    h.install = [this](const std::string& image, const std::string& version)
        -> qem_common::Result<void> {
      InstallCall c;
      c.image_path = image;
      c.version = version;
      c.content = test_support::read_file(image);
      struct stat st {};
      if (::stat(fs::path(image).parent_path().c_str(), &st) == 0) {
        c.dir_mode = st.st_mode & 07777;
        c.dir_uid = st.st_uid;
      }
      installed_ = c;
      return install_result_;
    };
    h.stream.max_bytes = kTestCap;
    h.stream.connect_timeout_ms = 5000;
    h.stream.low_speed_bytes = libzandorix::updater::kDownloadLowSpeedBytes;
    h.stream.low_speed_seconds = 2;
    h.stream.https_only = true;
    return h;
  }

  bool idle_ = true;
  qem_common::Result<void> install_result_;
  std::optional<InstallCall> installed_;
};

TEST_F(DownloadTest, GoodImage_StreamedIntoAPrivateDirectoryAndHandedToTheInstaller) {
  const auto result = download_update(kept("1.5.1"), hooks());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(installed_);
  EXPECT_EQ(installed_->version, "1.5.1");  // the version, not the asset URL
  EXPECT_TRUE(installed_->image_path.starts_with("/tmp/.zandorixdownload-"));
  EXPECT_TRUE(installed_->image_path.ends_with("/zandorix-1.5.1-x86_64.dmg"));
  EXPECT_TRUE(installed_->content == g_server->image) << "the image arrived changed";
  EXPECT_EQ(installed_->dir_mode, 0700u);
  EXPECT_EQ(installed_->dir_uid, 0u);
  EXPECT_TRUE(download_dirs().empty()) << "the directory is removed after the installer";
}

// The service's own entry: an offered update is downloaded, and the sessions are
// asked again before anything is installed (here nobody's product answers, which
// counts as a session in use).
TEST_F(DownloadTest, ServiceEntry_DownloadsThenAsksTheSessions) {
  install_fake("who.sh", "/usr/bin/who");
  install_fake("id.sh", "/usr/bin/id");
  install_fake("launchctl.sh", "/bin/launchctl");
  set_console_owner(0);
  const auto result = libzandorix::updater::download_and_install_update(kept("1.5.1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "[root-update] Active session started during download, deferring update.");
  EXPECT_TRUE(download_dirs().empty());
}

TEST_F(DownloadTest, BodiesAtTheCapOrEmptyOrBehindAnHttpsRedirect_Complete) {
  for (const char* version : {"at-cap", "empty", "redirect-https"}) {
    SCOPED_TRACE(version);
    installed_.reset();
    const auto result = download_update(kept(version), hooks());
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(installed_);
    const std::string want =
        std::string(version) == "redirect-https"
            ? g_server->image
            : test_support::read_file(g_server->dir->str("www" + asset_path(version)));
    EXPECT_EQ(installed_->content.size(), want.size());
    EXPECT_TRUE(installed_->content == want);
  }
}

TEST_F(DownloadTest, InstallerFailure_IsTheErrorAndTheDirectoryGoes) {
  install_result_ = qem_common::make_error("[root-update] installer said no");
  const auto result = download_update(kept("1.5.1"), hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "[root-update] installer said no");
  EXPECT_TRUE(download_dirs().empty());
}

// Each failure with its text and what becomes of the download directory.
TEST_F(DownloadTest, FailureTable) {
  struct Row {
    std::string version;
    std::string message;  // exact, or the start of it when `prefix`
    bool prefix;
    bool dir_left;
    std::string crawl_mode = "";  // the crawl server's mode, for its rows
  };
  const std::vector<Row> rows = {
      {"9.9.9", "[root-update] Failed to download: 404 Not Found", false, false},
      // The redirect goes to plain http, which a server does answer: refused for the scheme.
      {"redirect-http", "", true, true},
      {"redirect-nowhere", "", true, true},
      {"big", fmt::format("response body larger than {} bytes", kTestCap), false, false},
      // No Content-Length: the decoded bytes are counted as they arrive.
      {"gzip", fmt::format("response body larger than {} bytes", kTestCap), false, false},
      // Far below the low-speed limit: dropped after its seconds, not after hours. The
      // head was in, so the image file was made and the directory goes with it...
      {"crawl", "Operation too slow", true, false, "head-first"},
      // ...and with no head at all the directory is left for the stale clean-up.
      {"crawl-before-the-head", "Operation too slow", true, true, "silent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    for (const auto& d : download_dirs()) fs::remove_all(d);
    installed_.reset();
    std::optional<CrawlingHost> crawling;
    if (!row.crawl_mode.empty()) {
      // Settled for the host, so the crawl server sees no test request first.
      qem_common::tls::upsert_tls_cache(kept(row.version), http::TlsType::BuiltinTls, false);
      crawling.emplace(*g_server, row.crawl_mode);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = download_update(kept(row.version), hooks());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    if (row.prefix)
      EXPECT_TRUE(result.error().message.starts_with(row.message)) << result.error().message;
    else
      EXPECT_EQ(result.error().message, row.message);
    EXPECT_FALSE(installed_) << "nothing failed is handed to the installer";
    const auto left = download_dirs();
    if (row.dir_left) {
      // Left for the stale clean-up: empty, private, root's.
      ASSERT_EQ(left.size(), 1u);
      struct stat st {};
      ASSERT_EQ(::lstat(left[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_TRUE(fs::is_empty(left[0]));
    } else {
      EXPECT_TRUE(left.empty());
    }
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

// Neither the GET nor the client's test request before it (made while the host has
// no settled TLS entry) follows a redirect to plain http.
TEST_F(DownloadTest, RedirectToHttp_NeverFetched) {
  qem_common::tls::reset_tls_cache();
  (void)g_server->asked("plain.log");
  const auto result = download_update(kept("redirect-http"), hooks());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("http"), std::string::npos) << result.error().message;
  EXPECT_FALSE(installed_);
  EXPECT_EQ(g_server->asked("plain.log"), std::vector<std::string>{})
      << "a request went out in clear text";
}

// The release host is sent the path that the allow-list judged, not the raw text:
// percent-encoded dot segments are resolved before anything goes out.
TEST_F(DownloadTest, EncodedDotSegments_TheCheckedPathIsWhatIsSent) {
  qem_common::tls::reset_tls_cache();
  (void)g_server->asked("tls.log");
  const std::string raw = "https://" + kHost + kReleases + "/tag/a/b/%2e%2e/%2E%2e/1.5.1";
  const auto result = download_update(raw, hooks());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(installed_);
  EXPECT_TRUE(installed_->content == g_server->image);
  const auto lines = g_server->asked("tls.log");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.substr(line.find(' ') + 1), asset_path("1.5.1"));
  EXPECT_EQ(lines.back(), "GET " + asset_path("1.5.1"));
}

// A host that keeps sending just above the low-speed floor is cut off by the total
// bound, not after the whole body.
TEST_F(DownloadTest, TotalTimeBound_EndsASteadyTrickle) {
  auto h = hooks();
  h.stream.low_speed_bytes = 0;  // only the total bound can end this one
  h.stream.low_speed_seconds = 0;
  h.stream.total_timeout_ms = 2000;
  const auto start = std::chrono::steady_clock::now();
  const auto result = download_update(kept("trickle"), h);  // 40 s at its rate
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  // "Operation timed out after ..." once the body flows (a handshake that outlasts
  // the bound on a loaded machine says "... timed out" or "... timeout" too).
  const std::string& text = result.error().message;
  EXPECT_TRUE(text.find("timed out") != std::string::npos ||
              text.find("timeout") != std::string::npos)
      << text;
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(installed_);
}

// A body that takes several seconds at a low but steady rate completes: only the
// low-speed floor and the total bound (hours) end a transfer that keeps moving.
TEST_F(DownloadTest, SlowBodyStillCompletes) {
  auto h = hooks();
  h.stream.low_speed_seconds = libzandorix::updater::kDownloadLowSpeedSeconds;
  h.stream.total_timeout_ms = libzandorix::updater::default_download_hooks().stream.total_timeout_ms;
  const auto start = std::chrono::steady_clock::now();
  const auto result = download_update(kept("slow"), h);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(installed_);
  EXPECT_EQ(installed_->content.size(), 1u << 20);
}

TEST_F(DownloadTest, SessionStartedDuringTheDownload_DefersAndRemovesTheDirectory) {
  idle_ = false;
  const auto result = download_update(kept("1.5.1"), hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "[root-update] Active session started during download, deferring update.");
  EXPECT_FALSE(installed_);
  EXPECT_TRUE(download_dirs().empty());
}

TEST_F(DownloadTest, AddressesOutsideTheReleasePath_RefusedBeforeAnythingIsMade) {
  for (const std::string& url :
       {kept("1.5.1") + "/", "https://" + kHost + ":443" + kReleases + "/tag/1.5.1",
        "http://" + kHost + kReleases + "/tag/1.5.1",
        "https://" + kHost + "/other/zandorix/releases/tag/1.5.1"}) {
    SCOPED_TRACE(url);
    const auto result = download_update(url, hooks());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "[root-update] URL failed allowlist check: " + release_asset(url).url);
    EXPECT_TRUE(download_dirs().empty());
  }
}

// mktemp's answers, from a runner that stands in for it.
class CannedMktemp : public macsys::ProcessRunner {
 public:
  macsys::Result<macsys::ProcessOutput> answer;
  mutable std::vector<std::vector<std::string>> calls;
  macsys::Result<macsys::ProcessOutput> run(const macsys::ProcessRequest& r) const override {
    std::vector<std::string> call{r.path};
    call.insert(call.end(), r.args.begin(), r.args.end());
    calls.push_back(call);
    return answer;
  }
};

TEST_F(DownloadTest, MktempAnswers) {
  struct Row {
    std::optional<macsys::ProcessOutput> output;  // nullopt: it cannot be started
    std::string message;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "spawn refused"},
      {macsys::ProcessOutput{1, "", "  mktemp: failed \xff here\n"},
       "[root-update] Failed to create private download directory: mktemp: failed \xEF\xBF\xBD here"},
      {macsys::ProcessOutput{0, "/tmp/.zandorixdownload-\xff\n", ""},
       "[root-update] mktemp output error: invalid utf-8 sequence"},
      {macsys::ProcessOutput{0, " \n\t", ""},
       "[root-update] mktemp returned an empty download directory"},
  };
  for (const auto& row : rows) {
    CannedMktemp runner;
    if (row.output)
      runner.answer = *row.output;
    else
      runner.answer = std::unexpected(macsys::Error{macsys::ErrorKind::Other, "spawn refused"});
    const macsys::ScopedProcessRunner scoped(runner);
    const auto result = download_update(kept("1.5.1"), hooks());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], (std::vector<std::string>{
                                   "/usr/bin/mktemp", "-d", "/tmp/.zandorixdownload-XXXXXX"}));
    EXPECT_FALSE(installed_);
  }
}

// The directory mktemp names already holds the image, or has no room for it.
TEST_F(DownloadTest, ImageThatCannotBeCreatedOrWritten_RemovesTheDirectory) {
  CannedMktemp runner;
  const std::string taken = "/tmp/.zandorixdownload-taken";
  write(taken + "/zandorix-1.5.1-x86_64.dmg", "someone else's");
  runner.answer = macsys::ProcessOutput{0, taken + "\n", ""};
  {
    const macsys::ScopedProcessRunner scoped(runner);
    const auto result = download_update(kept("1.5.1"), hooks());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "File exists (os error 17)");
  }
  EXPECT_FALSE(fs::exists(taken));

  const std::string small = "/tmp/small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string full = small + "/.zandorixdownload-full";
  fs::create_directories(full);
  runner.answer = macsys::ProcessOutput{0, full, ""};
  {
    const macsys::ScopedProcessRunner scoped(runner);
    const auto result = download_update(kept("1.5.1"), hooks());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No space left on device (os error 28)");
  }
  EXPECT_FALSE(fs::exists(full));
  EXPECT_FALSE(installed_);
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST(DownloadNamesTest, AssetOfAKeptAddress) {
  struct Row {
    std::string kept, version, asset;
  };
  const std::string base = "https://" + kHost + kReleases;
  const std::vector<Row> rows = {
      {base + "/tag/1.5.1", "1.5.1", base + "/download/1.5.1/zandorix-1.5.1-x86_64.dmg"},
      // "tag" is replaced wherever it stands.
      {base + "/tag/1.5.1-tagged", "1.5.1-downloadged",
       base + "/download/1.5.1-downloadged/zandorix-1.5.1-downloadged-x86_64.dmg"},
      {base + "/tag/", "", base + "/download//zandorix--x86_64.dmg"},
      {"1.5.1", "1.5.1", "1.5.1/zandorix-1.5.1-x86_64.dmg"},
  };
  for (const auto& row : rows) {
    const auto a = release_asset(row.kept);
    EXPECT_EQ(a.version, row.version);
    EXPECT_EQ(a.url, row.asset);
    EXPECT_EQ(a.file_name, "zandorix-" + row.version + "-x86_64.dmg");
  }
}

TEST(DownloadNamesTest, StatusLines) {
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(500), "500 Internal Server Error");
  EXPECT_EQ(status_line(302), "302 Found");
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

TEST(DownloadNamesTest, ProductionLimits) {
  const auto h = libzandorix::updater::default_download_hooks();
  EXPECT_EQ(h.stream.max_bytes, zandorix::build::kUpdateMaxBytes);
  EXPECT_EQ(h.stream.total_timeout_ms, zandorix::build::kUpdateMaxSeconds * 1000);
  EXPECT_EQ(zandorix::build::kUpdateMaxSeconds, 7200) << "the default build's bound: two hours";
  EXPECT_TRUE(h.stream.https_only);
  EXPECT_GT(h.stream.connect_timeout_ms, 0);
  EXPECT_GT(h.stream.low_speed_bytes, 0);
  EXPECT_GT(h.stream.low_speed_seconds, 0);
  EXPECT_TRUE(h.no_active_session);
}

}  // namespace
