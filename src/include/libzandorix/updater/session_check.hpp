#pragma once

// Whether every graphical session is idle: each session's own product process is
// asked over its main IPC socket, and only a verified "no active connections"
// answer from every one counts. Any failure on the way counts as an active session
// (the update waits). Nothing here logs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace libzandorix::updater {

// Connect and reply limits of one session's question, in milliseconds.
inline constexpr std::uint64_t kSessionConnectTimeoutMs = 1000;
inline constexpr std::uint64_t kSessionReplyTimeoutMs = 1000;

// "/Applications/" + APP_NAME + ".app/Contents/MacOS/" + APP_NAME.
std::string expected_peer_executable();

// Blocking, for a plain thread: runs no_active_session_async on a runtime of its
// own. False when that runtime cannot be made.
bool no_active_session();

// True when every uid of gui_session_uids() answered HasNoActiveConns(true) from
// the installed main executable; the first session not confirmed idle ends the
// check and later ones are not asked.
boost::asio::awaitable<bool> no_active_session_async();

}  // namespace libzandorix::updater
