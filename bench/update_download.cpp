// The update image's download: a 256 MiB body from a local nginx over TLS through
// the streamed GET (what the updater uses) against `curl -o` of the same file
// (goal: at least 0.9 times curl's rate), with the peak resident memory the
// transfer adds (goal: flat, under 16 MiB above idle).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libzandorix/qems_http/http_client.hpp"
#include "process_status.hpp"
#include "macsys/process_runner.hpp"
#include "zandorix/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = libzandorix::qems_http::http_client;

// 268,435,456 bytes, a whole number of the 1 MiB blocks the image is written in, so the file comes
// out at exactly this size.
constexpr std::uint64_t kImageBytes = 256ull << 20;

// Binds to port 0 on loopback so that the kernel picks a free port, then reads the choice back.
// The socket is closed before returning because nginx has to bind the same port itself.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the size of the buffer and writes the real length back, so it must
  // be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port is held in network byte order. Port 8080 is stored as the bytes 1F 90, which a
  // little-endian machine would read as 36895 without ntohs.
  return ntohs(a.sin_port);
}

// True only when the process could be run and ended with status 0. If err is given it is
// overwritten on success too, with the process's own error text, or with the runner's message when
// there was no result.
bool run(const std::string& path, std::vector<std::string> args, std::string* err = nullptr) {
  macsys::ProcessRequest r;
  r.path = path;
  r.args = std::move(args);
  r.timeout = std::chrono::minutes(5);
  auto out = macsys::process_runner().run(r);
  if (err) *err = out ? out->err : out.error().message;
  return out && out->status == 0;
}

// nginx over TLS with a certificate for 127.0.0.1 from a CA of its own.
struct Server {
  fs::path prefix;
  std::uint16_t port = 0;
  std::string ca_pem;
  // Stays false when a certificate step fails and the constructor returns early. Both benchmarks
  // check it before their loops.
  bool up = false;

  Server() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/zx-bench-update-XXXXXX";
    prefix = ::mkdtemp(tmpl);
    // nginx's workers drop to an unprivileged user and must read the image.
    fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // Both must exist before nginx starts: its error log goes into logs, and www is the root it
    // serves the image from.
    fs::create_directories(prefix / "logs");
    fs::create_directories(prefix / "www");
    port = free_port();
    const std::string p = prefix.string();
    // The URL names the server by IP address, so the certificate needs a matching IP entry. The
    // temporary stream closes at the end of the statement, so the file is complete when openssl
    // reads it through -extfile.
    std::ofstream(prefix / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    std::string err;
    const std::string ossl = "/usr/bin/openssl";
    // Three steps in a fixed order: the CA, the server's key and request, then the CA's signature
    // on that request. The || chain stops at the first failure, so err holds the message of the
    // step that failed.
    if (!run(ossl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", p + "/ca.key", "-out", p + "/ca.pem", "-days", "2",
                    "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE"},
             &err) ||
        !run(ossl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", p + "/srv.key", "-out", p + "/srv.csr", "-subj", "/CN=127.0.0.1"},
             &err) ||
        !run(ossl, {"x509", "-req", "-in", p + "/srv.csr", "-CA", p + "/ca.pem", "-CAkey",
                    p + "/ca.key", "-CAcreateserial", "-out", p + "/srv.pem", "-days", "2",
                    "-extfile", p + "/ext.cnf"},
             &err)) {
      fmt::print(stderr, "certificates: {}\n", err);
      return;
    }
    std::stringstream pem;
    pem << std::ifstream(prefix / "ca.pem").rdbuf();
    ca_pem = pem.str();
    {
      // The enclosing block closes the stream, so the whole image is on file before nginx is
      // started.
      std::ofstream img(prefix / "www/image.dmg", std::ios::binary);
      std::string block(1 << 20, '\0');
      // The generator only shifts and xors its state, so it must start from a value other than
      // zero; zero would stay zero and fill the image with zero bytes. A fixed start gives the
      // same image on every run.
      std::uint64_t x = 0x9e3779b97f4a7c15ull;
      for (std::uint64_t done = 0; done < kImageBytes; done += block.size()) {
        for (auto& c : block) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          c = static_cast<char>(x);
        }
        img.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // Doubled braces come out as single ones, {0} is the temporary directory and {1} the port. The
    // temp paths are set so that nginx keeps its working files under this directory. With "daemon
    // on" the started process returns once nginx is in the background, so run() does not wait for
    // the server to end.
    std::ofstream(prefix / "nginx.conf") << fmt::format(
        "daemon on;\nerror_log {0}/logs/error.log;\npid {0}/nginx.pid;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n access_log off;\n client_body_temp_path {0}/body;\n"
        " proxy_temp_path {0}/proxy;\n fastcgi_temp_path {0}/fastcgi;\n"
        " uwsgi_temp_path {0}/uwsgi;\n scgi_temp_path {0}/scgi;\n"
        " default_type application/octet-stream;\n"
        " server {{\n  listen 127.0.0.1:{1} ssl;\n  ssl_certificate {0}/srv.pem;\n"
        "  ssl_certificate_key {0}/srv.key;\n  root {0}/www;\n }}\n}}\n",
        p, port);
    up = run("/usr/sbin/nginx", {"-p", p, "-c", p + "/nginx.conf"}, &err);
    if (!up) fmt::print(stderr, "nginx did not start: {}\n", err);
    usleep(200'000);
    // Makes the streamed client accept the CA created above. curl does not see this setting and is
    // given the same CA through --cacert.
    hc::testing::set_builtin_trust_override(ca_pem);
  }
  ~Server() {
    (void)run("/usr/sbin/nginx",
              {"-p", prefix.string(), "-c", (prefix / "nginx.conf").string(), "-s", "stop"});
    std::error_code ec;
    fs::remove_all(prefix, ec);
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/image.dmg", port); }
  std::string out() const { return (prefix / "out.dmg").string(); }
};

// The server is built on the first call and shared by both benchmarks. That call is the check of
// up ahead of each loop, so creating certificates and the image is not timed.
Server& server() {
  static auto* s = new Server;
  return *s;
}

// Each pass starts a new curl process, so process start, the TLS handshake and writing the file
// are all part of the time.
void BM_CurlDashO(benchmark::State& state) {
  if (!server().up) return state.SkipWithError("nginx did not start");
  const std::string ca = (server().prefix / "ca.pem").string();
  for (auto _ : state) {
    std::string err;
    if (!run("/usr/bin/curl", {"-sS", "--fail", "--cacert", ca, "-o", server().out(), server().url()},
             &err))
      return state.SkipWithError(err.c_str());
    // Removing the large output file is not part of the download, so it happens with the clock
    // stopped.
    state.PauseTiming();
    ::unlink(server().out().c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
// The work is done in a child process, so the CPU time of this one would say little and the rate
// is taken from wall time. Three passes move 768 MiB.
BENCHMARK(BM_CurlDashO)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StreamedDownload(benchmark::State& state) {
  if (!server().up) return state.SkipWithError("nginx did not start");
  hc::StreamOptions options;
  // 1 GiB, four times the image, so this limit does not come into play here.
  options.max_bytes = 1ull << 30;
  options.connect_timeout_ms = 30'000;
  options.low_speed_bytes = 1024;
  options.low_speed_seconds = 60;
  options.total_timeout_ms = zandorix::build::kUpdateMaxSeconds * 1000;
  options.https_only = true;
  double peak_above_idle_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Peak resident size from here on (Linux: writing 5 resets VmHWM).
    std::ofstream("/proc/self/clear_refs") << "5";
    // Read after the peak has been reset, so the difference taken below covers this pass alone and
    // not the memory already in use.
    const auto idle = peer::status_kib("VmRSS");
    state.ResumeTiming();
    const int fd = ::open(server().out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Created anew in each pass, inside the timing, much as curl starts afresh each time.
    auto client = hc::create_http_client(hc::TlsType::BuiltinTls, false);
    auto r = client.get_to_descriptor(
        server().url(), options,
        [&](const hc::Response&) -> std::expected<std::optional<int>, std::string> { return fd; });
    ::close(fd);
    // A completed transfer can still carry an error page, so the status is checked as well as the
    // result.
    if (!r || r->status != 200) return state.SkipWithError(r ? "status" : r.error().message().c_str());
    state.PauseTiming();
    const auto peak_kib = peer::status_kib("VmHWM");
    // Keeps the highest pass, not an average. The readings are in KiB: idle 20480 and peak 28672
    // give 8192 / 1024 = 8 MiB.
    peak_above_idle_mib =
        std::max(peak_above_idle_mib, static_cast<double>(peak_kib - idle) / 1024.0);
    ::unlink(server().out().c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
  state.counters["peak_rss_above_idle_MiB"] = peak_above_idle_mib;
}
BENCHMARK(BM_StreamedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
