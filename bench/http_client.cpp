// The HTTP client's cost: the first POST of a freshly built client to a local
// nginx (new connection each time) against a bare libcurl easy POST of the same
// body (goal: at most 1.2 times), and the worst case of the JSON POST with every
// fall-back against a closed port (it must end in round-trip time, not time-out
// time).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "libzandorix/common/http_post.hpp"
#include "libzandorix/qems_http/http_client.hpp"
#include "macsys/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = libzandorix::qems_http::http_client;

const std::string kBody = R"({"id":"123456789","uuid":"00000000-0000-0000-0000-000000000000","ver":1})";

// The address keeps port 0, so bind makes the kernel choose a number and getsockname reads it
// back. The socket is closed before returning, so nginx can bind that port, or a connection to it
// is refused.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// nginx in its own daemon mode, stopped at exit.
struct Nginx {
  fs::path prefix;
  fs::path conf;
  std::uint16_t port = 0;
  bool up = false;

  Nginx() {
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/zx-bench-nginx-XXXXXX";
    prefix = ::mkdtemp(tmpl);
    // Needed before the start: nginx creates the error log file but not the directory it lies in.
    fs::create_directories(prefix / "logs");
    port = free_port();
    conf = prefix / "nginx.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. Doubled braces come out as single ones; {0} is the directory and {1}
    // the port.
    std::ofstream(conf) << fmt::format(
        "daemon on;\nerror_log {0}/logs/error.log;\npid {0}/nginx.pid;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{\n access_log off;\n client_body_temp_path {0}/body;\n"
        " proxy_temp_path {0}/proxy;\n fastcgi_temp_path {0}/fastcgi;\n"
        " uwsgi_temp_path {0}/uwsgi;\n scgi_temp_path {0}/scgi;\n"
        " server {{\n  listen 127.0.0.1:{1};\n"
        "  location / {{ default_type application/json; return 200 '{{\"ok\":true}}'; }}\n"
        " }}\n}}\n",
        prefix.string(), port);
    macsys::ProcessRequest r;
    r.path = "/usr/sbin/nginx";
    r.args = {"-p", prefix.string(), "-c", conf.string()};
    // With the daemon setting on, the started process returns once the server is in the
    // background, so run does not wait for the server's whole life and status 0 means that it
    // started.
    auto out = macsys::process_runner().run(r);
    up = out && out->status == 0;
    if (!up) fmt::print(stderr, "nginx did not start: {}\n", out ? out->err : out.error().message);
    usleep(200'000);
  }
  ~Nginx() {
    macsys::ProcessRequest r;
    r.path = "/usr/sbin/nginx";
    r.args = {"-p", prefix.string(), "-c", conf.string(), "-s", "stop"};
    (void)macsys::process_runner().run(r);
    std::error_code ec;
    fs::remove_all(prefix, ec);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/api/sysinfo", port); }
};

Nginx& nginx() {
  // nginx starts at the first call. Each benchmark that uses it calls this before its loop, so the
  // start-up is not timed.
  static auto* n = new Nginx;
  return *n;
}

// Reports all bytes as taken; a smaller number would make libcurl abort the transfer. Without a
// callback libcurl would print the body to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_BareCurlEasyPost(benchmark::State& state) {
  if (!nginx().up) return state.SkipWithError("nginx did not start");
  const std::string url = nginx().url();
  for (auto _ : state) {
    // An easy handle keeps its connections for reuse. Making and freeing one per turn forces a new
    // connection, as the new clients below do.
    CURL* e = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    // libcurl keeps just the pointer, so the body must outlive the transfer; kBody is a constant
    // of the whole program. Setting it also turns the request into a POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(e);
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    // Checked after the list and the handle are freed, so an early return leaks neither.
    if (rc != CURLE_OK) return state.SkipWithError(curl_easy_strerror(rc));
  }
}
BENCHMARK(BM_BareCurlEasyPost)->Unit(benchmark::kMicrosecond);

void BM_FirstPostOfNewAsyncClient(benchmark::State& state) {
  if (!nginx().up) return state.SkipWithError("nginx did not start");
  const std::string url = nginx().url();
  boost::asio::io_context io;  // the caller's runtime, as the service's own lives on
  for (auto _ : state) {
    // run leaves the context stopped when its work is done. Without this, the second turn's run
    // would return at once and get would wait for ever.
    io.restart();
    // The TLS type and both flags are given here, whereas the closed-port benchmark passes nullopt
    // for the three.
    auto fut = boost::asio::co_spawn(
        io,
        libzandorix::common::http_post_json(url, kBody, "", url, hc::TlsType::BuiltinTls, false,
                                            false),
        boost::asio::use_future);
    io.run();
    auto r = fut.get();
    if (!r) return state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_FirstPostOfNewAsyncClient)->Unit(benchmark::kMicrosecond);

void BM_FirstPostOfNewBlockingClient(benchmark::State& state) {
  if (!nginx().up) return state.SkipWithError("nginx did not start");
  hc::Request req;
  req.method = "POST";
  req.url = nginx().url();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = kBody;
  for (auto _ : state) {
    // The client is a temporary, built and destroyed within the turn, so its construction is timed
    // and no connection carries over. The request is prepared once outside.
    auto r = hc::create_http_client(hc::TlsType::BuiltinTls, false).execute(req);
    if (!r) return state.SkipWithError(r.error().debug().c_str());
  }
}
BENCHMARK(BM_FirstPostOfNewBlockingClient)->Unit(benchmark::kMicrosecond);

// Nothing decided, no kind: four attempts, each refused at once.
void BM_PostWithAllFallbacksToClosedPort(benchmark::State& state) {
  // Nothing listens on this port, so loopback refuses the TCP connection and the attempts end
  // before any TLS handshake.
  const std::string url = fmt::format("https://127.0.0.1:{}/api/sysinfo", free_port());
  for (auto _ : state) {
    // A fresh context per turn, so no restart is needed.
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io,
        libzandorix::common::http_post_json(url, kBody, "", url, std::nullopt, std::nullopt,
                                            std::nullopt),
        boost::asio::use_future);
    io.run();
    // Success is the failure case here: a result means that something was listening on the port.
    if (fut.get()) return state.SkipWithError("the closed port answered");
  }
}
BENCHMARK(BM_PostWithAllFallbacksToClosedPort)->Unit(benchmark::kMillisecond);

}  // namespace
