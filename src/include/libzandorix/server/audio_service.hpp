#pragma once

// The audio announcements: the restart flag and the voice-call input device. The
// audio service that acts on them runs in the product's main program; this process
// only raises the flag and keeps the device.

#include <atomic>
#include <optional>
#include <string>

namespace libzandorix::server::audio_service {

// Set when the audio service must restart; only the audio service clears it.
std::atomic<bool>& AUDIO_RESTART();

// Stores `device` unless `replace` is false and one is already stored. A change
// (an empty text is a device with an empty name) logs the restart line and raises
// AUDIO_RESTART after the device's mutex is released.
void set_voice_call_input_device(std::optional<std::string> device, bool replace);
// A copy of the stored device, nothing until one was stored.
std::optional<std::string> get_voice_call_input_device();

// The restart line and the flag, as an option change announces them.
void announce_audio_restart();

namespace test_hooks {
// Clears the flag and the device. Tests only.
void reset_audio_state();
}  // namespace test_hooks

}  // namespace libzandorix::server::audio_service
