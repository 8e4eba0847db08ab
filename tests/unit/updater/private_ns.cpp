/*
 * Moves the test process into its own mount and network namespaces before main, and lets the tests
 * place fakes at fixed system paths. Control starts in the constructor of kInit: depending on the
 * first argument it turns the process into an IPC server, scripted or real, or it runs setup() and
 * keeps the outcome for namespace_error(). The helpers called later write below kScratch and
 * kFakeState and bind files over system paths, so they rely on setup() having succeeded.
 */
#include "private_ns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "libzandorix/ipc/server/server.hpp"
#include "qem_common/config/paths.hpp"
#include "peer_process.hpp"

namespace updater_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kScratch = "/tmp/.zx-ns";
constexpr const char* kConsole = "/dev/console";

// Made on first use, so it works whatever the order of static initialisation, and never destroyed,
// so it can be read until the process ends. The starting text counts as a failure until setup()
// has replaced it.
std::string& error_text() {
  static auto* s = new std::string("not set up");
  return *s;
}

// Reads errno, so call it directly after the failing call, before anything that may change the
// value.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool mount_tmpfs(const char* where, std::string& err) {
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the mount below fails and
  // reports why.
  fs::create_directories(where, ec);
  if (::mount("tmpfs", where, "tmpfs", 0, "mode=0755") != 0) {
    err = errno_text(std::string("tmpfs over ") + where);
    return false;
  }
  return true;
}

// Loopback of the private network namespace, which starts down.
bool loopback_up(std::string& err) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  // The current flags are read first because SIOCSIFFLAGS replaces the whole set; writing IFF_UP
  // alone would drop the others. Each step runs only if the one before it succeeded.
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) err = errno_text("loopback up");
  if (s >= 0) ::close(s);
  return ok;
}

// Matches a whole name at the start of a line: "wheel" is found in "wheel:x:0:" but not in
// "bigwheel:x:5:" or "wheel2:x:6:".
bool has_group(const std::string& groups, const std::string& name) {
  return groups.starts_with(name + ":") || groups.find("\n" + name + ":") != std::string::npos;
}

// The groups the updater installs with, in this namespace's /etc/group: "wheel"
// (gid 0, as on macOS) and the build's IPC group (the first free gid from 4242).
bool add_system_groups(std::string& err) {
  std::string groups;
  {
    std::ifstream in("/etc/group");
    groups.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Without a final newline the first added group would be glued to the last existing entry.
  if (!groups.empty() && groups.back() != '\n') groups += '\n';
  if (!has_group(groups, "wheel")) groups += "wheel:x:0:\n";
  if (!has_group(groups, zandorix::build::kIpcGroup)) {
    // Counts up past gids in use: if an entry holds ":x:4242:", 4243 is tried next.
    unsigned gid = 4242;
    while (groups.find(":x:" + std::to_string(gid) + ":") != std::string::npos) ++gid;
    groups += std::string(zandorix::build::kIpcGroup) + ":x:" + std::to_string(gid) + ":\n";
  }
  const std::string copy = std::string(kScratch) + "/group";
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // bind below. Binding a copy leaves the host's own /etc/group unchanged.
  std::ofstream(copy, std::ios::trunc) << groups;
  if (::mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    err = errno_text("bind over /etc/group");
    return false;
  }
  return true;
}

// Returns "" on success or the reason for the first step that failed. Nothing is undone on
// failure, as the mounts vanish with the namespace when its last process ends.
std::string setup() {
  if (::geteuid() != 0) return "the updater tests need root (private mount namespace)";
  // A network namespace of its own as well: the release host's test server listens
  // on 127.0.0.1:443, which no other program on the machine then competes for.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNS|CLONE_NEWNET)");
  // A new mount namespace inherits the propagation type of its mounts. Where / is shared, as on
  // systemd hosts, the mounts below would appear on the host without this step, so it has to come
  // first.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("make / private");
  std::string err;
  // A checkout or build folder below one of the folders hidden next (a clone under
  // /tmp, say) must stay visible: the tests run their fakes, scripts and helper
  // programs from it. Each is held open across the mount and bound back after.
  std::vector<std::pair<std::string, int>> kept;
  // rfind at position 0 is a prefix test: "/tmp/src" starts with "/tmp/" and is kept, "/home/src"
  // is not. The source folder comes before the build folder, so a build folder inside the checkout
  // is bound back on top of it.
  for (std::string dir : {std::string(ZANDORIX_SOURCE_DIR), std::string(ZANDORIX_BINARY_DIR)}) {
    for (const char* hidden : {"/tmp/", "/Applications/", "/Library/", "/var/root/", "/var/run/"}) {
      if (dir.rfind(hidden, 0) != 0) continue;
      // O_PATH only marks the place in the tree. The descriptor goes on naming the real folder
      // after a tmpfs has covered its path.
      const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno_text("open " + dir);
      kept.emplace_back(dir, fd);
    }
  }
  for (const char* dir : {"/tmp", "/Applications", "/Library", "/var/root", "/var/run"})
    if (!mount_tmpfs(dir, err)) return err;
  for (const auto& [dir, fd] : kept) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // With descriptor 5 this is /proc/self/fd/5, which leads to the held folder; the plain path
    // would now lead to the new empty one.
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    const bool bound = ::mount(held.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    // The text is taken before the descriptor is closed, since close may change errno.
    const std::string why = bound ? "" : errno_text("bind " + dir + " back");
    ::close(fd);
    if (!bound) return why;
  }
  ::chmod("/tmp", 01777);
  // Made only now, because the tmpfs mounted over /tmp would have hidden it. An overlay needs its
  // upper and work folders on one file system, which that tmpfs provides.
  fs::create_directories(std::string(kScratch) + "/upper");
  fs::create_directories(std::string(kScratch) + "/work");
  const std::string opts = std::string("lowerdir=/usr/bin,upperdir=") + kScratch +
                           "/upper,workdir=" + kScratch + "/work";
  // The real programs stay visible through the lower layer, while files created or deleted in
  // /usr/bin affect only the upper one.
  if (::mount("overlay", "/usr/bin", "overlay", 0, opts.c_str()) != 0)
    return errno_text("overlay over /usr/bin");
  // /usr/libexec likewise, for PlistBuddy.
  fs::create_directories(std::string(kScratch) + "/libexec-upper");
  fs::create_directories(std::string(kScratch) + "/libexec-work");
  // The folder is both the lower layer and the mount point, so it must exist before the overlay is
  // mounted.
  fs::create_directories("/usr/libexec");
  const std::string libexec_opts = std::string("lowerdir=/usr/libexec,upperdir=") + kScratch +
                                   "/libexec-upper,workdir=" + kScratch + "/libexec-work";
  if (::mount("overlay", "/usr/libexec", "overlay", 0, libexec_opts.c_str()) != 0)
    return errno_text("overlay over /usr/libexec");
  fs::create_directories(kFakeState);
  if (!loopback_up(err)) return err;
  if (!add_system_groups(err)) return err;
  // The release host resolves to loopback here only.
  resolve_release_host_to("127.0.0.1");
  // The hosts file was written just before because a bind mount needs an existing source.
  if (::mount((std::string(kScratch) + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND,
              nullptr) != 0)
    return errno_text("bind over /etc/hosts");
  return "";
}

}  // namespace

void resolve_release_host_to(const std::string& address) {
  // Truncated and rewritten in place, which keeps the same inode: /etc/hosts is a bind mount of it
  // and shows the new address at once. A new file renamed over it would leave the old text in
  // view. The localhost lines are needed because this text stands in for the entire hosts file.
  std::ofstream hosts(std::string(kScratch) + "/hosts", std::ios::trunc);
  hosts << address << " " << kTestReleaseHost << "\n127.0.0.1 localhost\n::1 localhost\n";
}

namespace {

// read may deliver less than asked, so it loops until n bytes have arrived. End of stream and
// errors both give false; n of 0 succeeds without reading.
bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The product process with a scripted answer: the same image as the real one, so
// the asker's peer checks pass, and the answer is the test's.
[[noreturn]] void serve_scripted(const std::string& mode) {
  const std::string path = qem_common::config::paths::ipc_path("");
  fs::create_directories(fs::path(path).parent_path());
  // The socket is bound and set listening under a temporary name, then renamed. A client that
  // waits for the final path therefore never finds a socket that is not yet accepting.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tmp.c_str());
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 8) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("scripted server");
    std::_Exit(1);
  }
  // Stays empty for "silent" and "close". With "close" the request is read and the connection is
  // then shut without a reply.
  std::string body;
  if (mode == "false") body = R"({"t":"HasNoActiveConns","c":false})";
  if (mode == "empty") body = R"({"t":"HasNoActiveConns"})";
  if (mode == "other") body = R"({"t":"NatType","c":1})";
  for (;;) {
    const int conn = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    unsigned char first = 0;
    if (read_exact(conn, reinterpret_cast<char*>(&first), 1)) {
      std::size_t header = first;
      const std::size_t extra = (std::size_t{1} << (first & 3)) - 1;
      char more[3] = {};
      if (read_exact(conn, more, extra)) {
        for (std::size_t i = 0; i < extra; ++i)
          header |= static_cast<std::size_t>(static_cast<unsigned char>(more[i])) << (8 * (i + 1));
        // The upper bits of the header hold the body length; the lowest two are shifted away.
        std::string request(header >> 2, '\0');
        if (read_exact(conn, request.data(), request.size())) {
          // Keeps the connection open without a reply until the asker closes it or sends another
          // byte.
          if (mode == "silent") {
            char c;
            (void)::read(conn, &c, 1);
          } else if (!body.empty() && body.size() <= 0x3F) {
            // A one-byte header has six bits for the length, hence the limit of 0x3F (63). The
            // "empty" answer has 24 bytes, so its header is 24 << 2 = 96, with both low bits 0.
            const auto h = static_cast<char>(body.size() << 2);
            const std::string frame = std::string(1, h) + body;
            (void)::write(conn, frame.data(), frame.size());
          }
        }
      }
    }
    ::close(conn);
  }
}

// Runs before main (and before any thread exists, which unshare needs).
struct Init {
  Init() {
    // A static constructor gets no argv, so the arguments are read from /proc, where each ends in
    // a zero byte. Missing ones stay empty.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string arg0, arg1, arg2;
    std::getline(cmdline, arg0, '\0');
    std::getline(cmdline, arg1, '\0');
    std::getline(cmdline, arg2, '\0');
    // Must be tested before the plain server below, which has the same first argument.
    // serve_scripted does not return.
    if (arg1 == kIpcServerArg && !arg2.empty()) serve_scripted(arg2);
    if (arg1 == kIpcServerArg) {
      // The per-user product process: already inside the tests' namespace.
      peer::use_private_home();
      auto started = libzandorix::ipc::start("");
      // start() coming back means the server has ended, with or without an error. The process
      // leaves here so that it never goes on to main and runs the tests.
      std::fprintf(stderr, "ipc server ended: %s\n",
                   started ? "ok" : started.error().message.c_str());
      std::_Exit(1);
    }
    error_text() = setup();
    peer::use_private_home();
  }
};
const Init kInit;

}  // namespace

const std::string& namespace_error() { return error_text(); }

void remove_fake(const std::string& target) {
  // Only the overlay may be written to: anything else is the host's own file system.
  if (!target.starts_with("/usr/bin/") && !target.starts_with("/bin/") &&
      !target.starts_with("/usr/libexec/"))
    throw std::runtime_error("fakes live under /usr/bin and /usr/libexec only: " + target);
  // Binds can be stacked on one target, so they are taken off until none is left. The unlink that
  // follows removes the name in the overlay, hiding a real program of that name as well.
  while (::umount2(target.c_str(), MNT_DETACH) == 0) {
  }
  ::unlink(target.c_str());
}

static void bind_at(const std::string& source, const std::string& target) {
  // Clears the old fake first, so a second install replaces it instead of stacking on it. A file
  // can only be bound over an existing file, hence the empty one made below; if that fails, the
  // mount fails too and throws.
  remove_fake(target);
  fs::create_directories(fs::path(target).parent_path());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(errno_text("bind " + source + " at " + target));
}

void install_fake(const std::string& script, const std::string& target) {
  const std::string source = std::string(ZANDORIX_SOURCE_DIR) + "/tests/fakes/" + script;
  bind_at(source, target);
}

// Unlike remove_fake, this leaves a file at the path, so the failure comes from starting it. Even
// root cannot execute a file with no execute bit set.
void make_unstartable(const std::string& target) {
  const std::string source = std::string(kScratch) + "/not-executable";
  {
    std::ofstream out(source);
    out << "#!/bin/sh\nexit 0\n";
  }
  ::chmod(source.c_str(), 0644);
  bind_at(source, target);
}

void reset_fake_state() {
  std::error_code ec;
  fs::remove_all(kFakeState, ec);
  fs::create_directories(kFakeState);
}

std::string fake_file(const std::string& name) {
  std::ifstream in(std::string(kFakeState) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_fake_file(const std::string& name, const std::string& content) {
  const fs::path p = fs::path(kFakeState) / name;
  // Lets a name contain folders, such as "a/b".
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// On macOS the owner of /dev/console is the user logged in at the screen, so the uid given here
// chooses that user for the tests.
void set_console_owner(unsigned uid) {
  const std::string source = std::string(kScratch) + "/console";
  {
    std::ofstream out(source);
  }
  if (::chown(source.c_str(), uid, 0) != 0)
    throw std::runtime_error(errno_text("chown " + source));
  // Never unlinked: /dev is the host's; only mounts over it are ours (an empty
  // mount point is made where the device is missing).
  if (::access(kConsole, F_OK) != 0) {
    const int fd = ::open(kConsole, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // Takes off the binds of earlier calls, so that repeated use does not pile them up.
  while (::umount2(kConsole, MNT_DETACH) == 0) {
  }
  if (::mount(source.c_str(), kConsole, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(errno_text("bind over /dev/console"));
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace updater_test
