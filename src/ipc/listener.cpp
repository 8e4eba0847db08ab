#include "libzandorix/ipc/listener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <filesystem>

#include "libzandorix/ipc/client.hpp"
#include "libzandorix/ipc/fs.hpp"
#include "macsys/os_error.hpp"
#include "macsys/peer_credentials.hpp"
#include "macsys/process_path.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::ipc {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;
using qem_common::Error;
using qem_common::Result;

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";
constexpr std::string_view kFsLogTarget = "libzandorix::ipc::ipc_fs";
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The socket path without its last component, or nothing for a path that has no
// parent ("/" and "").
std::optional<std::string> parent_of(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_relative_path()) return std::nullopt;
  std::string parent = p.parent_path().string();
  // "a/b/" names "a/b"; its parent is "a".
  if (!p.has_filename()) parent = p.parent_path().parent_path().string();
  return parent;
}

std::optional<std::string> last_component(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_filename()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// A live server answers when a process of our own name holds the recorded pid and
// a probe answers, or when a probe answers at all: the pid file only decides
// whether one extra probe is made first.
asio::awaitable<bool> server_running(const std::string& postfix, const std::string& socket_path) {
  const std::string pid_path = socket_path + ".pid";
  if (auto pid = ipc_fs::read_pid_file(pid_path)) {
    auto theirs = macsys::process_paths().name(static_cast<std::int32_t>(*pid));
    auto ours = macsys::process_paths().name(static_cast<std::int32_t>(::getpid()));
    if (theirs && ours && *theirs == *ours &&
        co_await ipc_fs::probe_existing_server_at(postfix, socket_path)) {
      co_return true;
    }
  }
  co_return co_await ipc_fs::probe_existing_server_at(postfix, socket_path);
}

Result<void> remove_stale_socket(const std::string& socket_path, const std::string& parent) {
  auto name = last_component(socket_path);
  if (!name) return qem_common::make_error("invalid ipc path: " + socket_path);
  const macsys::UniqueFd dir(::open(parent.c_str(), kDirOpenFlags));
  if (dir.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return qem_common::make_error(
        macsys::os_error_kind(err),
        fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): "
                    "path={}, parent={}, err={}",
                    socket_path, parent, macsys::os_error_text(err)));
  }
  return ipc_fs::remove_parent_entry_by_fd(dir.get(), parent, *name);
}

Result<void> scrub(const std::string& postfix, const std::string& parent) {
  const macsys::UniqueFd dir(::open(parent.c_str(), kDirOpenFlags));
  if (dir.get() < 0) {
    const int err = errno;
    return qem_common::make_error(
        macsys::os_error_kind(err),
        fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, "
                    "err={}",
                    postfix, parent, macsys::os_error_text(err)));
  }
  const std::string socket_entry = "ipc" + postfix;
  auto removed = ipc_fs::remove_parent_entry_by_fd(dir.get(), parent, socket_entry);
  if (removed) removed = ipc_fs::remove_parent_entry_by_fd(dir.get(), parent, socket_entry + ".pid");
  return removed;
}

// A listening socket: non-blocking, close-on-exec, bound to `socket_path`, backlog
// kListenBacklog, registered with `executor`'s runtime. With `sender_credentials`
// every accepted socket carries its writers' credentials from the first byte and,
// where the kernel can, refuses descriptors passed to it.
Result<Listener> bind_and_listen(const asio::any_io_executor& executor,
                                 const std::string& socket_path, bool sender_credentials) {
  auto address = make_socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  macsys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(macsys::os_error(errno));
  if (sender_credentials) {
    if (auto enabled = macsys::peer_credentials().enable_sender_credentials(fd.get()); !enabled) {
      return std::unexpected(enabled.error());
    }
    // Nobody here reads passed descriptors, and the last close of one can block.
    auto refused = macsys::peer_credentials().refuse_passed_descriptors(fd.get());
    if (!refused) return std::unexpected(refused.error());
    if (!*refused) {
      ZLOG_DEBUG(kLogTarget, "The kernel cannot refuse passed descriptors on {}: they are closed "
                             "in the background", socket_path);
    }
  }
  if (::bind(fd.get(), address->data(), static_cast<socklen_t>(address->size())) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return std::unexpected(macsys::os_error(errno));
  }
  Listener listener(executor);
  boost::system::error_code ec;
  listener.assign(stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(Error(ec.message()));
  // The listener owns the descriptor from here.
  fd.release();
  return listener;
}

}  // namespace

asio::awaitable<Result<Listener>> open_listener(std::string postfix) {
  std::string socket_path = qem_common::config::paths::ipc_path(postfix);
  co_return co_await open_listener_at(std::move(postfix), std::move(socket_path));
}

asio::awaitable<Result<Listener>> open_listener_at(std::string postfix, std::string socket_path) {
  // 1. Path.
  auto parent = parent_of(socket_path);
  if (!parent) co_return qem_common::make_error("invalid ipc path: " + socket_path);

  // 2. Directory owner and mode.
  auto repair = ipc_fs::secure_parent_dir(postfix, *parent);
  if (!repair) co_return std::unexpected(repair.error());

  // 3.-4. Never take the socket of a server that still answers. A directory just
  // taken from another owner cannot hold our live server: whatever answers in it
  // is that owner's and is scrubbed below.
  const bool running = !repair->owner && co_await server_running(postfix, socket_path);
  if (!running) {
    // 5. A socket left by a dead server would make the bind fail.
    if (auto removed = remove_stale_socket(socket_path, *parent); !removed) {
      ZLOG_DEBUG(kFsLogTarget,
                 "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                 postfix, removed.error().message);
    }
    // 6. What an earlier owner of a repaired directory left behind goes.
    if (repair->any()) {
      if (auto scrubbed = scrub(postfix, *parent); !scrubbed) {
        co_return std::unexpected(scrubbed.error());
      }
    }
  }

  // 7. Bind and listen; with a live server the address is taken and this fails.
  auto executor = co_await asio::this_coro::executor;
  auto listener = bind_and_listen(executor, socket_path, ipc_fs::is_service_scoped(postfix));
  if (!listener) {
    ZLOG_ERROR(kLogTarget, "Failed to start ipc{} server at path {}: {}", postfix, socket_path,
               listener.error().message);
    co_return std::unexpected(listener.error());
  }

  // 8. Announce.
  if (postfix == "_service") {
    ZLOG_INFO(kLogTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    ZLOG_INFO(kLogTarget, "Started ipc{} server at path: {}", postfix, socket_path);
  }

  // 9. Socket mode: service-scoped sockets are reachable by every local user, who
  // is then authorised per connection.
  if (::chmod(socket_path.c_str(), ipc_fs::socket_mode(postfix)) != 0) {
    const Error error = macsys::os_error(errno);
    ZLOG_ERROR(kLogTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix,
               socket_path, error.message);
    ::unlink(socket_path.c_str());
    boost::system::error_code ignored;
    listener->close(ignored);
    co_return std::unexpected(error);
  }

  // 10. Pid file; a failure here does not stop the server.
  const std::string pid_path = socket_path + ".pid";
  if (auto written = ipc_fs::write_pid_file(pid_path, static_cast<std::uint32_t>(::getpid()),
                                            static_cast<std::uint32_t>(::geteuid()));
      !written) {
    ZLOG_WARN(kFsLogTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
              pid_path, written.error().message);
  }
  co_return std::move(*listener);
}

}  // namespace libzandorix::ipc
