#include "libzandorix/updater/session_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "libzandorix/ipc/auth.hpp"
#include "libzandorix/ipc/client.hpp"
#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/data.hpp"
#include "libzandorix/platform/macos/sessions.hpp"
#include "macsys/code_integrity.hpp"
#include "macsys/peer_credentials.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/paths.hpp"

namespace libzandorix::updater {

namespace {

namespace ipc = libzandorix::ipc;

// The peer is the installed main executable of `uid`, judged from what the kernel
// recorded when it listened (SO_PEERCRED names the listener): that uid, this
// process's namespaces, the installed image (by identity, not by the path text it
// reports, and read while its pid still names it), and the effective gid of the
// product's set-group-ID images.
bool peer_is_installed_app(ipc::Connection& conn, std::uint32_t uid) {
  auto& credentials = macsys::peer_credentials();
  const auto peer = credentials.connected_peer(conn.socket().native_handle());
  if (!peer || peer->uid != uid || peer->pid <= 0) return false;
  if (!credentials.same_namespaces(*peer)) return false;
  const auto peer_path = ipc::ipc_auth::peer_executable_path(peer->pid);
  if (!peer_path) return false;
  std::error_code ec;
  const auto expected = std::filesystem::canonical(expected_peer_executable(), ec);
  if (ec) return false;
  if (!ipc::ipc_auth::is_same_executable(*peer_path, expected.string())) return false;
  if (!credentials.alive(*peer)) return false;
  const auto requirement = ipc::ipc_auth::lookup_code_requirement();
  return macsys::code_integrity().check(*peer, requirement).has_value();
}

boost::asio::awaitable<bool> session_is_idle(std::uint32_t uid) {
  const std::string path =
      qem_common::config::Config::ipc_dir(uid, "") + "/ipc";
  auto conn = co_await ipc::connect_path(path, kSessionConnectTimeoutMs);
  if (!conn) co_return false;
  if (!peer_is_installed_app(*conn, uid)) co_return false;
  {
    ipc::Data question = ipc::Data::HasNoActiveConns{std::nullopt};
    auto sent = co_await conn->send(question);
    if (!sent) co_return false;
  }
  auto reply = co_await conn->next_timeout(kSessionReplyTimeoutMs);
  if (!reply || !*reply) co_return false;
  const auto* answer = std::get_if<ipc::Data::HasNoActiveConns>(&(*reply)->value);
  co_return answer != nullptr && answer->value == std::optional<bool>(true);
}

}  // namespace

std::string expected_peer_executable() {
  const std::string app = qem_common::config::app_name();
  return "/Applications/" + app + ".app/Contents/MacOS/" + app;
}

boost::asio::awaitable<bool> no_active_session_async() {
  const auto uids = libzandorix::platform::macos::gui_session_uids();
  for (const auto uid : uids) {
    // Each connection is closed (dropped) before the next uid is asked.
    const bool idle = co_await session_is_idle(uid);
    if (!idle) co_return false;
  }
  co_return true;
}

bool no_active_session() {
  try {
    boost::asio::io_context io(1);
    std::optional<bool> result;
    boost::asio::co_spawn(io, no_active_session_async(),
                          [&](std::exception_ptr e, bool idle) {
                            if (!e) result = idle;
                          });
    io.run();
    return result.value_or(false);
  } catch (...) {
    // No runtime (or a failure escaping it) counts as an active session.
    return false;
  }
}

}  // namespace libzandorix::updater
