/*
 * Notices which settings changed during a scope and makes the running services follow them. The
 * constructor records the old values and the destructor compares them with the current ones, so
 * the object must be created before the write and destroyed after it. A change can restart the
 * mediator, announce an audio restart or set the voice-call device.
 */
#include "libzandorix/ipc/server/restart_check.hpp"

#include <exception>

#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"
#include "libzandorix/server/audio_service.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/tls/tls_cache.hpp"

namespace libzandorix::ipc {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";

using qem_common::config::Config;
using qem_common::config::Config2;

std::string option(std::string_view key) { return Config2::get_option(key); }

}  // namespace

RestartCheck::RestartCheck()
    : stop_service_(option("stop-service")),
      rendezvous_servers_(Config::get_rendezvous_servers()),
      audio_input_(option("audio-input")),
      voice_call_input_(option("voice-call-input")),
      allow_websocket_(option("allow-websocket")),
      disable_udp_(option("disable-udp")),
      allow_insecure_tls_fallback_(option("allow-insecure-tls-fallback")),
      api_server_(option("api-server")) {}

RestartCheck::~RestartCheck() {
  // An exception leaving a destructor would end the process, so a failed comparison is only
  // logged.
  try {
    compare();
  } catch (const std::exception& e) {
    ZLOG_ERROR(kLogTarget, "option-change check failed: {}", e.what());
  } catch (...) {
    ZLOG_ERROR(kLogTarget, "option-change check failed");
  }
}

void RestartCheck::compare() const {
  // Each value is read again only when its step is reached.
  bool restart = false;
  // A change here already calls for a restart, so the other options need no comparison. The TLS
  // cache is reset before the restart, so that the restarted mediator does not begin with the old
  // entries.
  if (option("allow-insecure-tls-fallback") != allow_insecure_tls_fallback_) {
    qem_common::tls::reset_tls_cache();
    restart = true;
  } else {
    restart = option("stop-service") != stop_service_ ||
              Config::get_rendezvous_servers() != rendezvous_servers_ ||
              option("allow-websocket") != allow_websocket_ ||
              option("disable-udp") != disable_udp_ || option("api-server") != api_server_;
  }
  if (restart) rendezvous_mediator::restart();
  // The audio settings are compared separately, whether or not the mediator restarts.
  if (option("audio-input") != audio_input_) server::audio_service::announce_audio_restart();
  if (auto now = option("voice-call-input"); now != voice_call_input_) {
    server::audio_service::set_voice_call_input_device(std::move(now), true);
  }
}

}  // namespace libzandorix::ipc
