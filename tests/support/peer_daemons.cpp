/*
 * Each starter looks up its program, prepares a configuration or argument list for a given port,
 * and hands that work as a callback to one shared launcher. The launcher picks the port, starts
 * the process, waits until it accepts connections and tries again on a new port when it does not.
 * A failed start comes back as text in the returned Daemon, so callers test that before they use
 * the port. Configuration file names contain the port, so a retry on another port writes its own
 * file.
 */
#include "peer_daemons.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace peer {

namespace fs = std::filesystem;

namespace {

// Starts `make_argv(port)` up to three times on fresh ports: a port found free
// can be taken by someone else before the daemon binds it.
template <class MakeArgv>
Daemon start_on_free_port(const std::string& program, const std::string& name, const TempDir& dir,
                          MakeArgv make_argv, bool v6 = false) {
  // process and port are filled on the success path only; the other returns leave them null and 0
  // and put the reason in skip.
  Daemon d;
  if (program.empty()) {
    d.skip = name + " is not installed (scripts/setup installs it)";
    return d;
  }
  std::string last_log;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto port = free_port();
    auto p = std::make_unique<Process>();
    // The attempt number gives each try its own log, as in squid-0.log and squid-1.log.
    const auto log = dir / fmt::format("{}-{}.log", name, attempt);
    // A failed spawn ends the attempts at once, as another port would not change it.
    if (!p->start(make_argv(port), log)) {
      d.skip = name + " could not be started";
      return d;
    }
    // Returns early when the daemon exits, for instance after a failed bind. Only one that stays
    // alive without accepting uses the full 15 seconds, so three tries can wait about 45.
    if (p->wait_listening(port, std::chrono::seconds(15), v6)) {
      d.process = std::move(p);
      d.port = port;
      return d;
    }
    // Read while p still exists, since the next round makes a new Process with its own log path.
    last_log = p->log();
    p->stop();
  }
  d.skip = name + " did not start listening: " + last_log.substr(0, 2000);
  return d;
}

}  // namespace

Daemon start_tinyproxy(const TempDir& dir, const Credentials& auth) {
  const auto program = find_program({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
  // Capturing by reference works because the launcher makes its calls to the callback before this
  // function returns.
  return start_on_free_port(program, "tinyproxy", dir, [&](std::uint16_t port) {
    std::string conf = fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Info\n",
        port);
    if (auth) conf += fmt::format("BasicAuth {} {}\n", auth->first, auth->second);
    const auto path = dir.write(fmt::format("tinyproxy-{}.conf", port), conf);
    // -d keeps tinyproxy in the foreground. A daemon that forked away would look to Process like
    // one that has ended.
    return std::vector<std::string>{program, "-d", "-c", path.string()};
  });
}

Daemon start_squid(const TempDir& dir, const std::vector<std::uint16_t>& ssl_ports) {
  const auto program = find_program({"/usr/sbin/squid"});
  return start_on_free_port(program, "squid", dir, [&](std::uint16_t port) {
    const auto state = dir / fmt::format("squid-{}", port);
    fs::create_directories(state);
    // squid drops to its own user: its folder must be writable for it.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(state.c_str(), 0777);
    // Stays empty without ports, so CONNECT is then not restricted. With 8443 and 9443 the ACL
    // reads "port 443 8443 9443".
    std::string connect_rule;
    if (!ssl_ports.empty())
      connect_rule = fmt::format(
          "acl SSL_ports port 443 {}\nacl CONNECT method CONNECT\n"
          "http_access deny CONNECT !SSL_ports\n",
          fmt::join(ssl_ports, " "));
    // squid applies the first http_access line that matches, so the CONNECT denial has to stand
    // before "allow lh", and the last deny catches the rest.
    const auto conf = fmt::format(
        "http_port 127.0.0.1:{0}\nacl lh src 127.0.0.1/32\n{2}http_access allow lh\n"
        "http_access deny all\ncache deny all\naccess_log none\ncache_log {1}/cache.log\n"
        "pid_filename {1}/squid.pid\ncoredump_dir {1}\nshutdown_lifetime 0 seconds\n"
        "pinger_enable off\n",
        port, state.string(), connect_rule);
    const auto path = dir.write(fmt::format("squid-{}.conf", port), conf);
    // -N keeps squid in the foreground as one process, so the pid being watched and stopped is
    // squid's own.
    return std::vector<std::string>{program, "-N", "-f", path.string()};
  });
}

Daemon start_stunnel(const TempDir& dir, std::uint16_t connect_port, const fs::path& cert_and_key) {
  const auto program = find_program({"/usr/bin/stunnel4", "/usr/bin/stunnel"});
  return start_on_free_port(program, "stunnel", dir, [&](std::uint16_t port) {
    // The foreground setting keeps the watched process alive, and the empty pid value turns the
    // pid file off. Global options must come before the [proxy] heading, the service's own options
    // after it.
    const auto conf = fmt::format(
        "foreground = yes\npid =\ndebug = notice\n[proxy]\naccept = 127.0.0.1:{}\n"
        "connect = 127.0.0.1:{}\ncert = {}\n",
        port, connect_port, cert_and_key.string());
    const auto path = dir.write(fmt::format("stunnel-{}.conf", port), conf);
    return std::vector<std::string>{program, path.string()};
  });
}

Daemon start_microsocks(const TempDir& dir, const Credentials& auth) {
  const auto program = find_program({"/usr/bin/microsocks"});
  return start_on_free_port(program, "microsocks", dir, [&](std::uint16_t port) {
    // microsocks takes its settings as arguments, so no configuration file is written.
    std::vector<std::string> argv{program, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) {
      argv.insert(argv.end(), {"-u", auth->first, "-P", auth->second});
    }
    return argv;
  });
}

// Without credentials, prefix stays empty and danted is started directly. With them, the password
// is hashed, extended copies of the user database files are written and a mount namespace is tried
// out; prefix then wraps the danted command.
Daemon start_danted(const TempDir& dir, const Credentials& auth) {
  const auto program = find_program({"/usr/sbin/danted"});
  std::vector<std::string> prefix;
  if (auth && !program.empty()) {
    const auto unshare = find_program({"/usr/bin/unshare"});
    const auto sh = find_program({"/bin/sh"});
    const auto openssl = find_program({"/usr/bin/openssl"});
    Daemon d;
    if (::geteuid() != 0)
      d.skip = "dante's user-name method needs root for its private user database";
    else if (unshare.empty() || sh.empty() || openssl.empty())
      d.skip = "unshare, sh or openssl missing";
    if (!d.skip.empty()) return d;
    // The password goes in on standard input, since arguments show up in the process list. -6 asks
    // for a SHA-512 crypt hash, a form that a shadow entry can hold.
    const auto hash =
        run({openssl, "passwd", "-6", "-stdin"}, std::chrono::seconds(10), auth->second + "\n");
    if (hash.status != 0) {
      d.skip = "openssl passwd failed: " + hash.err;
      return d;
    }
    // openssl ends the hash with a newline, which would break the shadow entry in two.
    std::string h = hash.out;
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    const auto slurp = [](const char* p) {
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    // The host's entries are kept, so root and nobody, which the configuration names, still
    // resolve. The x in the second field says that the hash is in the shadow file.
    const auto passwd = dir.write("passwd", slurp("/etc/passwd") + auth->first +
                                                ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
    const auto shadow =
        dir.write("shadow", slurp("/etc/shadow") + auth->first + ":" + h + ":19000:0:99999:7:::\n");
    ::chmod(shadow.c_str(), 0640);
    // The first two arguments are the replacement files. After shift 2, "$@" is the danted
    // command, and exec gives it the shell's pid, so the pid that Process holds becomes danted's.
    const auto script =
        dir.write("danted-ns.sh",
                  "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow "
                  "&& shift 2 && exec \"$@\"\n");
    // Private propagation keeps the bind mounts from spreading to the host. The order is fixed by
    // the script: passwd copy, shadow copy, then the danted command that the callback appends.
    prefix = {unshare, "--mount",       "--propagation", "private",
              sh,      script.string(), passwd.string(), shadow.string()};
    // Tried beforehand because a container can refuse a mount namespace even to root; the skip
    // text then names that cause instead of a daemon that did not listen.
    const auto probe = run({unshare, "--mount", "--propagation", "private", "/bin/true"});
    if (probe.status != 0) {
      d.skip = "no private mount namespace here: " + probe.err;
      return d;
    }
  }
  const std::string method = auth ? "username" : "none";
  return start_on_free_port(
      auth ? prefix.front() : program, "danted", dir, [&](std::uint16_t port) {
        // Doubled braces are fmt's escape for single ones. Client rules decide who may connect,
        // socks rules which targets may be reached; the second socks rule adds IPv6 targets.
        const auto conf = fmt::format(
            "logoutput: {0}/danted-{1}.out\ninternal: 127.0.0.1 port = {1}\nexternal: lo\n"
            "socksmethod: {2}\nclientmethod: none\nuser.privileged: root\n"
            "user.unprivileged: nobody\n"
            "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
            "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
            "socks pass {{ from: 127.0.0.0/8 to: ::/0 }}\n",
            dir.path().string(), port, method);
        const auto path = dir.write(fmt::format("danted-{}.conf", port), conf);
        // A copy, because the callback can run up to three times and must find prefix unchanged.
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {program, "-f", path.string(), "-p",
                                 (dir / fmt::format("danted-{}.pid", port)).string()});
        return argv;
      });
}

Daemon start_nginx_status(const TempDir& dir) {
  const auto program = find_program({"/usr/sbin/nginx"});
  return start_on_free_port(program, "nginx", dir, [&](std::uint16_t port) {
    const auto prefix = dir / fmt::format("nginx-{}", port);
    // nginx does not create the folder of its error log, so it has to exist before the start.
    fs::create_directories(prefix / "logs");
    // Turning off daemon and master mode leaves one foreground process to watch and stop. The
    // temporary paths move into the prefix because the built-in ones may not be writable for the
    // test's user.
    const auto conf = fmt::format(
        "daemon off;\nmaster_process off;\nerror_log {0}/logs/error.log;\npid {0}/nginx.pid;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n access_log off;\n client_body_temp_path {0}/body;\n proxy_temp_path {0}/proxy;\n"
        " fastcgi_temp_path {0}/fastcgi;\n uwsgi_temp_path {0}/uwsgi;\n scgi_temp_path {0}/scgi;\n"
        " server {{\n  listen 127.0.0.1:{1};\n  location /moved {{ return 301 "
        "http://127.0.0.1:{1}/elsewhere; }}\n"
        "  location / {{ return 404; }}\n }}\n}}\n",
        prefix.string(), port);
    const auto path = dir.write(fmt::format("nginx-{}.conf", port), conf);
    return std::vector<std::string>{program, "-p", prefix.string(), "-c", path.string()};
  });
}

Daemon start_ws_peer(const TempDir& dir, const fs::path& script,
                     const std::optional<std::pair<fs::path, fs::path>>& tls) {
  // Debian's websockets module is visible to this interpreter only.
  std::string program = find_program({"/usr/bin/python3"});
  // A failed import is treated like a missing interpreter: clearing program leads both cases to
  // one skip message.
  if (!program.empty()) {
    auto probe = run({program, "-c", "import websockets"});
    if (probe.status != 0) program.clear();
  }
  if (program.empty()) {
    Daemon d;
    d.skip = "/usr/bin/python3 with the websockets module is not installed";
    return d;
  }
  return start_on_free_port(program, "ws_peer", dir, [&](std::uint16_t port) {
    // The record file is named after the port, as in ws-20500.jsonl, so a test can find it from
    // the returned Daemon's port.
    std::vector<std::string> argv{program,    script.string(),
                                  "--port",   std::to_string(port),
                                  "--record", (dir / fmt::format("ws-{}.jsonl", port)).string()};
    if (tls)
      argv.insert(argv.end(), {"--cert", tls->first.string(), "--key", tls->second.string()});
    return argv;
  });
}

}  // namespace peer
