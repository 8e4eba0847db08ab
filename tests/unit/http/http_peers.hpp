/*
 * Writes an nginx configuration and its content files into a test folder, starts the server on two
 * loopback ports and fills a struct that builds URLs for it. start_nginx puts the chosen ports
 * into both the configuration text and the caller's Nginx, from which http() and https() later
 * read them, so their URLs are of use only after it returned true. When it returns false, the
 * error member holds the reason. Both listeners get the same block of locations, so a path is
 * configured alike with and without TLS.
 */
#pragma once

// nginx for the HTTP client tests: one plain and one TLS listener on loopback,
// redirect chains /hop/N (N redirects before "arrived"), a gzip-compressed text,
// a zstd-encoded file, an echo of the X-Test header, an echo of the Via header
// (a forwarding proxy's mark), and a JSON answer to POST.

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "peer_process.hpp"

namespace http_test {

// The longest chain: /hop/12 takes 12 redirects to reach /hop/0, while /hop/13 matches no exact
// location and gets the 404.
inline constexpr int kMaxHop = 12;

struct Nginx {
  peer::Process process;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::string error;
  std::string http(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", http_port, path);
  }
  std::string https(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", https_port, path);
  }
};

// `zstd_body` is the already compressed content served as /zstd.
inline bool start_nginx(Nginx& n, const peer::TempDir& dir, const std::filesystem::path& cert,
                        const std::filesystem::path& key, const std::string& plain_text,
                        const std::string& zstd_body) {
  const auto program = peer::find_program({"/usr/sbin/nginx"});
  if (program.empty()) {
    n.error = "nginx is not installed (scripts/setup installs it)";
    return false;
  }
  // Another process can take a port between free_port and nginx binding it, so a server that does
  // not come up is tried again with fresh ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    n.http_port = peer::free_port();
    n.https_port = peer::free_port();
    const auto prefix = dir / fmt::format("nginx-{}", n.http_port);
    std::filesystem::create_directories(prefix / "logs");
    std::filesystem::create_directories(prefix / "html");
    test_support::write_file(prefix / "html" / "text.txt", plain_text);
    test_support::write_file(prefix / "html" / "body.zst", zstd_body);
    std::string hops;
    // For i = 2 this yields "location = /hop/2 { return 302 /hop/1; }"; the doubled braces are
    // fmt's escape for single ones.
    for (int i = 1; i <= kMaxHop; ++i)
      hops += fmt::format("  location = /hop/{} {{ return 302 /hop/{}; }}\n", i, i - 1);
    const std::string locations = fmt::format(
        "  root {0}/html;\n"
        "  location = /hop/0 {{ return 200 \"arrived\"; }}\n{1}"
        "  location = /text {{ default_type text/plain; try_files /text.txt =404; }}\n"
        "  location = /zstd {{ default_type text/plain; add_header Content-Encoding zstd;"
        " try_files /body.zst =404; }}\n"
        "  location = /echo {{ default_type text/plain; return 200 \"[$http_x_test]"
        "[$http_user_agent][$http_accept][$http_accept_encoding][$content_type]\"; }}\n"
        "  location = /via {{ default_type text/plain; return 200 \"[$http_via]\"; }}\n"
        "  location /api/ {{ default_type application/json; return 200 '{{\"ok\":true}}'; }}\n"
        "  location / {{ return 404; }}\n",
        prefix.string(), hops);
    // With "daemon off" and "master_process off" the started process is the server itself, so
    // stopping it leaves no worker behind.
    const auto conf = fmt::format(
        "daemon off;\nmaster_process off;\nerror_log {0}/logs/error.log;\npid {0}/nginx.pid;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n access_log off;\n client_body_temp_path {0}/body;\n proxy_temp_path {0}/proxy;\n"
        " fastcgi_temp_path {0}/fastcgi;\n uwsgi_temp_path {0}/uwsgi;\n scgi_temp_path {0}/scgi;\n"
        " gzip on;\n gzip_min_length 1;\n gzip_types text/plain;\n"
        " server {{\n  listen 127.0.0.1:{1};\n{3} }}\n"
        " server {{\n  listen 127.0.0.1:{2} ssl;\n  ssl_certificate {4};\n"
        "  ssl_certificate_key {5};\n{3} }}\n}}\n",
        prefix.string(), n.http_port, n.https_port, locations, cert.string(), key.string());
    const auto path = dir.write(fmt::format("nginx-{}.conf", n.http_port), conf);
    if (!n.process.start({program, "-p", prefix.string(), "-c", path.string()},
                         dir / fmt::format("nginx-{}.log", n.http_port))) {
      n.error = "nginx could not be started";
      return false;
    }
    if (n.process.wait_listening(n.http_port) && n.process.wait_listening(n.https_port))
      return true;
    // The log is read before the next attempt overwrites this text, so after three failures the
    // caller sees the last attempt's log.
    n.error = n.process.log();
    n.process.stop();
  }
  return false;
}

}  // namespace http_test
