/*
 * Decides whether the process at the other end of a local socket may use a protected IPC channel.
 * authorize_connection gathers the console user and hands authorize_peer the means to look up this
 * process's own executable; the uid is judged first, and executable_rejection runs only for a uid
 * that passed. That function stops at the first check that fails and returns a reason with its
 * text. The reason picks one of the process-wide throttled counters, so repeated rejections are
 * logged sparingly, and those counters share one switchable clock.
 */
#include "libzandorix/ipc/auth.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <array>
#include <vector>

#include "zandorix/build_settings.hpp"

#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/fs.hpp"
#include "macsys/code_integrity.hpp"
#include "macsys/console_owner.hpp"
#include "macsys/os_error.hpp"
#include "macsys/peer_credentials.hpp"
#include "macsys/process_path.hpp"
#include "macsys/user_db.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"
#include "qem_common/throttled_counter.hpp"
#include "qem_common/utf8.hpp"

namespace libzandorix::ipc::ipc_auth {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc::ipc_auth";

// The system's uptime clock unless a test put another in its place.
class SwitchableClock final : public qem_common::UptimeClock {
 public:
  // Loads the pointer once, so the null test and the call use the same clock even when set() runs
  // in between.
  std::chrono::nanoseconds now() const override {
    const qem_common::UptimeClock* source = source_.load();
    return source ? source->now() : qem_common::system_uptime_clock().now();
  }
  void set(const qem_common::UptimeClock* source) { source_.store(source); }

 private:
  // Not owned: a clock put here must outlive its use. Null selects the system clock.
  std::atomic<const qem_common::UptimeClock*> source_{nullptr};
};

// Allocated on first use and never freed, because the throttled counters keep its address and may
// be used until the process ends.
SwitchableClock& reject_log_clock() {
  static auto* clock = new SwitchableClock;
  return *clock;
}

// Relies on SenderRefused being the last enumerator and on values counting up from zero. A reason
// added after it would index past the counter array in reject_throttle.
constexpr std::size_t kRejectReasons = static_cast<std::size_t>(RejectReason::SenderRefused) + 1;

// Makes a missing value visible in the log: 501 becomes "Some(501)", an empty optional becomes
// "None".
template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Path components as a path library sees them: "/" first for an absolute path,
// empty components and "." after the first component dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so its storage must outlive them. "/a//b/./c/" gives "/",
  // "a", "b", "c", and "./a" gives ".", "a". A ".." is kept as it stands, since nothing here looks
  // at the file system.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // A "." survives only as the first part of a relative path; for an absolute path `out` already
    // holds "/", so it is dropped there too.
    if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    pos = end + 1;
  }
  return out;
}

// Works on the text alone: "/usr/bin/x" gives "/usr/bin", "/usr" gives "/", and a bare "x" gives
// an empty string. Only "/" and an empty path have no parent.
std::optional<std::string> parent_path(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  parts.pop_back();
  if (parts.empty()) return std::string();
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "/") {
      out.assign(1, '/');  // not = "/": a false g++ 12 -O2 warning
      continue;
    }
    // The root already ends in a slash, so this test keeps "/" and "usr" from joining as "//usr".
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

// The result points into `path`. A trailing slash is ignored, so "/a/b/" yields "b", while a path
// ending in ".." has no name because its target is unknown from the text.
std::optional<std::string_view> file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

// Folds only A to Z, by the fixed distance of 32, so the result does not depend on the locale and
// bytes outside ASCII must match exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The product's main executable or a service executable, by file name.
bool is_product_executable_name(std::string_view name) {
  const std::string decoded = qem_common::lossy_utf8(name);
  return eq_ignore_ascii_case(decoded, qem_common::config::app_name()) ||
         eq_ignore_ascii_case(decoded, "service");
}

// Follows symbolic links, so the identity is that of the target. Device and inode are needed
// together, because inode numbers repeat across file systems.
std::optional<macsys::FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return macsys::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
}

// Lets the main and service executables vouch for each other: both must lie in one directory and
// both must bear one of the accepted names. "/opt/p/service" and "/opt/p/SERVICE" pass,
// "/opt/p/service" and "/tmp/service" do not unless both directories are the same one on disk. It
// looks at paths only, so the caller must also tie the path to the running image.
bool sibling_rule(const std::string& peer, const std::string& current) {
  const auto peer_parent = parent_path(peer);
  const auto current_parent = parent_path(current);
  if (!peer_parent || !current_parent || !is_same_executable(*peer_parent, *current_parent)) {
    return false;
  }
  const auto peer_name = file_name(peer);
  const auto current_name = file_name(current);
  return peer_name && current_name && is_product_executable_name(*peer_name) &&
         is_product_executable_name(*current_name);
}

// Resolves links and ".." against the file system, so it fails for a path that no longer exists.
qem_common::Result<std::string> canonicalize(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return std::unexpected(macsys::os_error(errno));
  }
  return std::string(resolved);
}

// What a query found, or nothing when it could not tell.
template <class T>
std::optional<T> known(const macsys::Result<T>& found) {
  return found ? std::optional<T>(*found) : std::nullopt;
}

}  // namespace

// Each fact is read on its own and stays empty when its query fails; uid_allowed then refuses an
// empty uid. The active uid comes from the console, not from the socket.
PeerFacts read_peer_facts(int socket_fd) {
  PeerFacts facts;
  facts.pid = known(macsys::peer_credentials().peer_pid(socket_fd));
  facts.uid = known(macsys::peer_credentials().peer_uid(socket_fd));
  facts.active_uid = macsys::console_owner_uid();
  return facts;
}

// An empty result means the query failed, which keeps an unknown peer distinct from root's uid 0.
std::optional<std::uint32_t> peer_uid(int socket_fd) {
  return known(macsys::peer_credentials().peer_uid(socket_fd));
}

std::optional<std::uint32_t> peer_uid(Connection& connection) {
  return peer_uid(connection.socket().native_handle());
}

// An empty path counts as a failed query. The result only tells which file the path led to at the
// time of the call, which is why executable_rejection compares the running image as well.
qem_common::Result<std::string> peer_executable_path(std::int32_t pid) {
  auto raw = macsys::process_paths().executable_path(pid);
  if (!raw || raw->empty()) {
    return qem_common::make_error(
        fmt::format("Failed to query peer process path from pid {}", pid));
  }
  const std::string path = qem_common::lossy_utf8(*raw);
  auto canonical = canonicalize(path);
  if (!canonical) {
    return qem_common::make_error(
        canonical.error().kind, fmt::format("Failed to canonicalize peer executable path '{}': {}",
                                            path, canonical.error().message));
  }
  return canonical;
}

// Compares path components first, so "/a/./b" equals "/a/b" even when neither exists. Otherwise
// both must stat to the same device and inode, which makes hard and symbolic links count as equal.
// sibling_rule uses it for directories too.
bool is_same_executable(const std::string& a, const std::string& b) {
  if (components(a) == components(b)) return true;
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

qem_common::Result<std::string> current_executable_path() {
  auto raw = macsys::process_paths().executable_path(static_cast<std::int32_t>(::getpid()));
  if (!raw) {
    return std::unexpected(raw.error().context("Failed to resolve current executable path: "));
  }
  auto canonical = canonicalize(*raw);
  if (!canonical) {
    return qem_common::make_error(
        canonical.error().kind,
        fmt::format("Failed to canonicalize current executable path '{}': {}", *raw,
                    canonical.error().message));
  }
  return canonical;
}

// Path and image come from separate queries on our own pid; if either fails the caller gets an
// error, not a half-filled value.
qem_common::Result<CurrentExecutable> current_executable() {
  auto path = current_executable_path();
  if (!path) return std::unexpected(path.error());
  auto image = macsys::process_paths().image_identity(static_cast<std::int32_t>(::getpid()));
  if (!image) {
    return std::unexpected(image.error().context("Failed to resolve current executable path: "));
  }
  return CurrentExecutable{std::move(*path), *image};
}

// Root passes even with nobody at the console. Any other uid must be known and equal the active
// one: 501 with 501 passes, 501 with none fails. Comparing the optionals directly would let two
// unknown values match.
bool uid_allowed(const PeerFacts& facts) {
  if (facts.uid && *facts.uid == 0) return true;
  return facts.uid && facts.active_uid && *facts.uid == *facts.active_uid;
}

qem_common::ThrottledCounter& reject_throttle(RejectReason reason) {
  // One counter per reason: a peer retrying in a loop must not flood the log, nor
  // hide a different rejection in its count.
  static auto* counters = [] {
    auto* all = new std::array<qem_common::ThrottledCounter*, kRejectReasons>;
    for (auto& c : *all) {
      c = new qem_common::ThrottledCounter(std::chrono::seconds(kRejectLogIntervalSeconds),
                                           &reject_log_clock());
    }
    return all;
  }();
  // The enumerator's value is the index, so it must stay below kRejectReasons.
  return *(*counters)[static_cast<std::size_t>(reason)];
}

// Counts 0 and 1 add nothing; 5 gives " (x5)", with its own leading space so that it can follow
// the message directly.
std::string count_suffix(std::uint64_t count) {
  return count >= 2 ? fmt::format(" (x{})", count) : std::string();
}

// A group that cannot be found leaves image_gid empty, which executable_rejection later uses to
// tell a missing group from code that fails the check.
macsys::CodeRequirement lookup_code_requirement() {
  macsys::CodeRequirement requirement;
  requirement.image_group = zandorix::build::kIpcGroup;
  if (auto gid = macsys::user_db().gid_of_group(requirement.image_group)) {
    requirement.image_gid = *gid;
  }
  return requirement;
}

// Returns nothing when the peer passes, otherwise the first failure. The order matters: the facts
// read by pid are confirmed to be the peer's before they are compared with ours, and the code
// check comes last, once the image is accepted.
std::optional<Rejection> executable_rejection(
    std::string_view postfix, const macsys::ConnectedPeer& peer,
    const qem_common::Result<CurrentExecutable>& current_exe,
    const macsys::CodeRequirement& requirement) {
  auto& credentials = macsys::peer_credentials();
  if (peer.pid <= 0) {
    return Rejection{RejectReason::PeerUnknown,
                     fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix)};
  }
  auto path = peer_executable_path(peer.pid);
  if (!path) return Rejection{RejectReason::PeerUnknown, path.error().message};
  // The path is what the peer's owner can make it say; the image is what it runs.
  const auto peer_image = known(macsys::process_paths().image_identity(peer.pid));
  // Both were read by pid: they are the peer's only if the pid still names it.
  if (!peer_image || !credentials.alive(peer)) {
    return Rejection{RejectReason::PeerUnknown,
                     fmt::format("Failed to query peer process path from pid {}", peer.pid)};
  }
  // A process of another pid namespace can forge the pid of its sends, and one of
  // another user namespace can hold capabilities over its own processes.
  if (auto spaces = credentials.same_namespaces(peer); !spaces) {
    return Rejection{RejectReason::Namespace,
                     fmt::format("Peer process is outside the service's namespaces on ipc "
                                 "channel '{}': peer_pid={}, reason: {}",
                                 postfix, peer.pid, spaces.error().message)};
  }
  // Must precede the comparison below, which dereferences current_exe.
  if (!current_exe) return Rejection{RejectReason::CurrentUnknown, current_exe.error().message};
  // The same image passes on any channel; a sibling passes only on "_service". The last comparison
  // ties the path to what really runs: if the path leads to inode 60 but the process runs inode
  // 50, the sibling rule alone would accept it. A failed stat cannot match, since peer_image is
  // known to hold a value here.
  const bool trusted_image =
      *peer_image == current_exe->image ||
      (postfix == "_service" && sibling_rule(*path, current_exe->path) &&
       file_identity(*path) == peer_image);
  if (!trusted_image) {
    return Rejection{RejectReason::PathMismatch,
                     fmt::format("Peer executable path mismatch on ipc channel '{}': "
                                 "peer_pid={}, peer_exe='{}', current_exe='{}'",
                                 postfix, peer.pid, *path, current_exe->path)};
  }
  // The image is ours; the code it ran from connect on must be too.
  if (auto code = macsys::code_integrity().check(peer, requirement); !code) {
    // Without a gid the failure is filed under GroupMissing, so it has its own counter and log
    // interval.
    return Rejection{requirement.image_gid ? RejectReason::CodeNotInstalled
                                           : RejectReason::GroupMissing,
                     fmt::format("Peer process code is not as installed on ipc channel '{}': "
                                 "peer_pid={}, peer_exe='{}', reason: {}",
                                 postfix, peer.pid, *path, code.error().message)};
  }
  return std::nullopt;
}

// Takes the lookup of our own executable as a function, so its cost is paid only after the uid has
// passed.
bool authorize_peer(std::string_view postfix, const macsys::ConnectedPeer& peer,
                    std::optional<std::uint32_t> active_uid,
                    const std::function<qem_common::Result<CurrentExecutable>()>& current_exe,
                    const macsys::CodeRequirement& requirement) {
  PeerFacts facts;
  // A pid of zero or less is stored as empty, so the log shows "None" instead of a number that
  // names no process.
  facts.pid = peer.pid > 0 ? std::optional<std::int32_t>(peer.pid) : std::nullopt;
  facts.uid = peer.uid;
  facts.active_uid = active_uid;
  if (!uid_allowed(facts)) {
    const auto [log_now, count] = reject_throttle(RejectReason::Uid).tick();
    if (log_now) {
      ZLOG_WARN(kLogTarget,
                "Rejected unauthorized connection on protected service-scoped IPC channel: "
                "postfix={}, peer_uid={}, active_uid={}{}",
                postfix, optional_text(facts.uid), optional_text(facts.active_uid),
                count_suffix(count));
    }
    return false;
  }
  if (auto rejected = executable_rejection(postfix, peer, current_exe(), requirement)) {
    // Ticks for every rejection, logged or not, so that the counter sees those the throttle keeps
    // out of the log.
    const auto [log_now, count] = reject_throttle(rejected->reason).tick();
    if (log_now) {
      ZLOG_WARN(kLogTarget,
                "Rejected unauthorized connection on protected service-scoped IPC channel due to "
                "executable mismatch: postfix={}, peer_pid={}, err={}{}",
                postfix, optional_text(facts.pid), rejected->text, count_suffix(count));
    }
    return false;
  }
  return true;
}

// Reads the console owner on each call, so a change of user at the console applies to the next
// decision.
bool authorize_connection(const macsys::ConnectedPeer& peer, std::string_view postfix,
                          const macsys::CodeRequirement& requirement) {
  return authorize_peer(postfix, peer, macsys::console_owner_uid(), current_executable,
                        requirement);
}

// Only logs; it neither judges the sender nor closes the connection. Its own reason keeps refused
// data from using up the log interval of refused connections.
void log_sender_refused(std::string_view postfix, const macsys::ConnectedPeer& peer,
                        std::string_view why) {
  const auto [log_now, count] = reject_throttle(RejectReason::SenderRefused).tick();
  if (log_now) {
    ZLOG_WARN(kLogTarget,
              "Rejected data on protected service-scoped IPC channel: postfix={}, peer_pid={}, "
              "peer_uid={}, err={}{}",
              postfix, peer.pid, peer.uid, why, count_suffix(count));
  }
}

// Null restores the system clock. Counters that already exist follow the switch, because they hold
// the switchable clock and not its source.
void set_reject_log_clock(const qem_common::UptimeClock* clock) { reject_log_clock().set(clock); }

}  // namespace libzandorix::ipc::ipc_auth
