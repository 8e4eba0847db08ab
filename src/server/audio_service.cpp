/*
 * Holds the chosen voice call input device behind a mutex, next to a separate atomic restart flag.
 * Changing the device stores it first and then raises the flag; a call that leaves it unchanged
 * raises nothing. Neither object is ever destroyed, so late threads can still use them.
 */
#include "libzandorix/server/audio_service.hpp"

#include <mutex>

#include "qem_common/log.hpp"

namespace libzandorix::server::audio_service {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::server::audio_service";

struct VoiceCallInputDevice {
  std::mutex mutex;
  std::optional<std::string> device;
};

VoiceCallInputDevice& VOICE_CALL_INPUT_DEVICE() {
  static VoiceCallInputDevice& v = *new VoiceCallInputDevice;
  return v;
}

}  // namespace

std::atomic<bool>& AUDIO_RESTART() {
  static std::atomic<bool>& flag = *new std::atomic<bool>(false);
  return flag;
}

void announce_audio_restart() {
  ZLOG_INFO(kLogTarget, "restart the audio service, freezing now...");
  auto& flag = AUDIO_RESTART();
  if (!flag.load()) flag.exchange(true);
}

void set_voice_call_input_device(std::optional<std::string> device, bool replace) {
  {
    auto& v = VOICE_CALL_INPUT_DEVICE();
    std::lock_guard lock(v.mutex);
    // Without replace, a device already stored wins: with "a" stored, a call for "b" keeps "a" and
    // asks for no restart.
    if (!replace && v.device) return;
    // An equal device, or empty over empty, needs no restart.
    if (v.device == device) return;
    v.device = std::move(device);
  }
  // The line and the flag come after the lock: the audio service may read the
  // device as soon as it sees the flag.
  announce_audio_restart();
}

std::optional<std::string> get_voice_call_input_device() {
  auto& v = VOICE_CALL_INPUT_DEVICE();
  std::lock_guard lock(v.mutex);
  return v.device;
}

namespace test_hooks {
void reset_audio_state() {
  {
    auto& v = VOICE_CALL_INPUT_DEVICE();
    std::lock_guard lock(v.mutex);
    v.device.reset();
  }
  AUDIO_RESTART().store(false);
}
}  // namespace test_hooks

}  // namespace libzandorix::server::audio_service
