/*
 * Serves requests that arrive over an IPC connection by looking at which variant the message
 * holds. A message is offered to the configuration group first and to the session group only if
 * the first did not take it; queries are answered on the same connection through detail::reply.
 * The close request ends the process, and its sleeping and exiting go through replaceable
 * functions kept behind a mutex. Session state itself lives in the server's connection module and
 * is read or changed through its functions and shared counters.
 */
#include "libzandorix/ipc/server/handler.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "handler_internal.hpp"
#include "libzandorix/common/common.hpp"
#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/server/handler_support.hpp"
#include "libzandorix/ipc/server/local_option.hpp"
#include "libzandorix/platform/macos/app.hpp"
#include "libzandorix/platform/macos/service.hpp"
#include "libzandorix/privacy_mode/privacy_mode.hpp"
#include "libzandorix/qems_http/sync.hpp"
#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"
#include "libzandorix/server/connection.hpp"
#include "libzandorix/server/input_service.hpp"
#include "libzandorix/server/uuid.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::ipc {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";

// Data::Close: the main IPC socket goes, then a new instance is launched, then
// the process quits.
constexpr float kCloseSocketGoneSeconds = 1.5f;
// Added to the delay above: the new instance is launched 1.5 s after the socket is removed, and
// this process goes on to quit about 0.3 s later.
constexpr float kCloseRelaunchLeadSeconds = 0.3f;
// A waiting parent sees 255, since only the low eight bits of the status are passed on.
constexpr int kCloseExitStatus = -1;

namespace cfg = qem_common::config;
namespace conn_state = server::connection;

// The mutex guards control; callers copy a function out under the lock and run it after release.
struct ProcessControlSlot {
  std::mutex mutex;
  test_hooks::ProcessControl control;
};

// The slot is allocated once and never freed, so it remains usable while static objects are
// destroyed during exit.
ProcessControlSlot& process_control() {
  static ProcessControlSlot& slot = *new ProcessControlSlot;
  return slot;
}

boost::asio::awaitable<void> timer_sleep(float seconds) {
  // Only the fixed close delays come here; anything else is a programming error.
  if (!(seconds >= 0.0f) || seconds > 3600.0f) std::abort();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<float>(seconds)));
  // With redirect_error a cancelled wait does not throw; ec is not looked at, so the sleep then
  // just ends early.
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<void> sleep_seconds(float seconds) {
  std::function<boost::asio::awaitable<void>(float)> sleep;
  {
    auto& slot = process_control();
    std::lock_guard lock(slot.mutex);
    sleep = slot.control.sleep;
  }
  if (sleep) {
    co_await sleep(seconds);
  } else {
    co_await timer_sleep(seconds);
  }
}

// Does not return with the real std::exit, but may return when a replacement is installed, so
// callers need to be correct for both cases.
void end_process(int status) {
  std::function<void(int)> exit;
  {
    auto& slot = process_control();
    std::lock_guard lock(slot.mutex);
    exit = slot.control.exit;
  }
  if (exit) {
    exit(status);
  } else {
    std::exit(status);
  }
}

// A path as UTF-8 text, "" when it is not valid UTF-8.
std::string path_text(const std::filesystem::path& p) {
  // The text ends up in a JSON string, so a path with invalid bytes is left out instead of being
  // sent as it is.
  return qem_common::json::is_valid_utf8(p.native()) ? p.native() : std::string();
}

// Ends this process and, after a plain launch, starts the app again first. The socket has to go
// before the relaunch, so that the new instance does not find the old path still in place.
boost::asio::awaitable<void> handle_close() {
  ZLOG_INFO(kLogTarget, "Receive close message");
  server::input_service::fix_key_down_timeout_at_exit();
  if (is_server_process()) {
    (void)privacy_mode::turn_off_for_conn(0, PrivacyModeState::OffByPeer);
  }
  if (!is_plain_launch()) {
    end_process(kCloseExitStatus);
    // Reached only if a replaced exit function returned; without it the relaunch below would still
    // run.
    co_return;
  }
  std::error_code ignored;
  // The error code overload does not throw, so a socket file that is already gone does not stop
  // the close.
  std::filesystem::remove(cfg::Config::ipc_path(""), ignored);
  co_await sleep_seconds(kCloseSocketGoneSeconds);
  platform::macos::relaunch_app("/Applications/" + cfg::app_name() + ".app");
  co_await sleep_seconds(kCloseRelaunchLeadSeconds);
  platform::macos::quit_gui();
  end_process(kCloseExitStatus);
}

std::string get_wayland_restore_token(const std::string& key) {
  return ui_interface::get_local_option(key);
}

void clear_wayland_restore_token(const std::string& key) {
  cfg::ConfigLocal::set_option(key, "");
}

conn_state::SwitchSidesAction to_action(SwitchSidesUuidAction a) {
  // Each value other than Consume becomes Check.
  return a == SwitchSidesUuidAction::Consume ? conn_state::SwitchSidesAction::Consume
                                             : conn_state::SwitchSidesAction::Check;
}

// Data::SwitchSidesRequest: a fresh grant for the peer, registered with the API
// server in the background, its text as the answer.
boost::asio::awaitable<void> handle_switch_sides_request(std::string peer_id, Connection& conn) {
  const server::Uuid uuid = server::new_v4_uuid();
  // Stored before the reply goes out, so a peer that uses the uuid at once finds its grant already
  // recorded.
  conn_state::insert_switch_sides_uuid(std::move(peer_id), uuid);
  std::string text = server::uuid_to_string(uuid);
  // Must come before the reply, which moves text away.
  qems_http::sync::spawn_register_switch_grant(co_await boost::asio::this_coro::executor, text);
  {
    // A named value, never a temporary, inside co_await: g++ 12 may destroy a
    // temporary of a co_await expression twice. Keep it even where it looks redundant.
    Data out = Data::SwitchSidesRequest{std::move(text)};
    co_await detail::reply(conn, out);
  }
}

// Returns true when the variant belongs to this group, even if nothing was sent, and false when it
// is unknown here. The message is taken by non-const reference because some branches move their
// payload out of it.
boost::asio::awaitable<bool> handle_session_group(Data& data, Connection& conn) {
  using detail::reply;
  if (data.is<Data::SystemInfo>()) {
    std::string text = "log_path: " + path_text(cfg::Config::log_dir()) +
                       ", config: " + path_text(cfg::Config::file_path("")) +
                       ", username: " + platform::macos::current_user_name();
    {
      Data out = Data::SystemInfo{std::move(text)};
      co_await reply(conn, out);
    }
  } else if (data.is<Data::ClickTime>()) {
    {
      Data out = Data::ClickTime{conn_state::CLICK_TIME().load()};
      co_await reply(conn, out);
    }
  } else if (data.is<Data::MouseMoveTime>()) {
    {
      Data out = Data::MouseMoveTime{conn_state::MOUSE_MOVE_TIME().load()};
      co_await reply(conn, out);
    }
  } else if (data.is<Data::Close>()) {
    co_await handle_close();
  } else if (data.is<Data::TestRendezvousServer>()) {
    common::test_rendezvous_server();
  } else if (data.is<Data::Deployed>()) {
    // The flag is cleared before the restart, so the restarted mediator does not find it still
    // set.
    conn_state::DEPLOY_FLAG().exchange(false);
    rendezvous_mediator::restart();
  } else if (auto* m = std::get_if<Data::SwitchSidesRequest>(&data.value)) {
    co_await handle_switch_sides_request(std::move(m->value), conn);
  } else if (auto* m = std::get_if<Data::SwitchSidesUuid>(&data.value)) {
    if (m->answer) co_return true;  // an answer, not a question
    const auto parsed = server::parse_uuid(m->uuid);
    const auto checked = conn_state::check_switch_sides_uuid(parsed, to_action(m->action), m->peer_id);
    // Repeats the uuid, peer and action of the question. An empty check result becomes false, so
    // the answer field is always filled, which marks the message as an answer by the test above.
    Data::SwitchSidesUuid answer{m->uuid, m->peer_id, m->action, checked && *checked};
    co_await reply(conn, answer);
  } else if (data.is<Data::CheckHwcodec>()) {
    detail::hwcodec_start_check();
  } else if (auto* m = std::get_if<Data::VideoConnCount>(&data.value)) {
    // A message that carries a count is a report and gets no reply; only an empty one is a
    // question.
    if (m->value) co_return true;
    {
      Data out = Data::VideoConnCount{conn_state::video_conn_count()};
      co_await reply(conn, out);
    }
  } else if (auto* m = std::get_if<Data::WaylandScreencastRestoreToken>(&data.value)) {
    auto& [key, value] = m->value;
    // The second string is a command, not a token. Clearing is confirmed with the key and an empty
    // string, "get" returns the stored token, and other commands get no reply though the message
    // counts as handled.
    if (value == "clear") {
      clear_wayland_restore_token(key);
      {
        Data out = Data::WaylandScreencastRestoreToken{std::pair{key, std::string()}};
        co_await reply(conn, out);
      }
    } else if (value == "get") {
      std::string token = get_wayland_restore_token(key);
      {
        Data out = Data::WaylandScreencastRestoreToken{std::pair{key, std::move(token)}};
        co_await reply(conn, out);
      }
    }
  } else if (auto* m = std::get_if<Data::HwCodecConfig>(&data.value)) {
    // With a value this stores the configuration silently; without one it asks for the current
    // configuration.
    if (m->value) {
      detail::hwcodec_set_config(*m->value);
    } else {
      {
        Data out = Data::HwCodecConfig{detail::hwcodec_config_json()};
        co_await reply(conn, out);
      }
    }
  } else if (auto* m = std::get_if<Data::ControllingSessionCount>(&data.value)) {
    conn_state::CONTROLLING_SESSION_COUNT().exchange(static_cast<std::size_t>(m->value));
  } else if (auto* m = std::get_if<Data::HasNoActiveConns>(&data.value)) {
    if (m->value) co_return true;
    {
      Data out = Data::HasNoActiveConns{conn_state::has_no_active_conns()};
      co_await reply(conn, out);
    }
  } else if (data.is<Data::ControlPermissionsRemoteModify>()) {
    {
      Data out = Data::ControlPermissionsRemoteModify{ conn_state::control_permissions_remote_modify()};
      co_await reply(conn, out);
    }
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace

namespace detail {

// A failed send is only logged at debug level and not reported to the caller, so a handler carries
// on as if the reply had gone out. The logged position is the one passed in site.
boost::asio::awaitable<void> reply(Connection& conn, const Data& message,
                                   std::source_location site) {
  auto sent = co_await conn.send(message);
  if (!sent) {
    ZLOG_DEBUG(kLogTarget, "{}, {}:{}:{}:{}", sent.error().message, kLogTarget, site.file_name(),
               site.line(), site.column());
  }
}

}  // namespace detail

// The message is taken by value so that it lives in this coroutine's frame while the groups hold
// references to it. The connection is only referenced, so the caller must keep it alive until the
// coroutine has finished.
boost::asio::awaitable<void> handle(Data data, Connection& conn) {
  // Everything not served by the two groups (the login, file, input, voice-call
  // and other variants of the main program) is dropped without a word.
  const bool handled = co_await detail::handle_config_group(data, conn);
  if (!handled) co_await handle_session_group(data, conn);
}

namespace test_hooks {
// Replaces both functions at once; an empty one brings back the real timer or the real exit. A
// sleep or exit that has already copied its function is not affected.
void set_process_control(ProcessControl control) {
  auto& slot = process_control();
  std::lock_guard lock(slot.mutex);
  slot.control = std::move(control);
}
}  // namespace test_hooks

}  // namespace libzandorix::ipc
