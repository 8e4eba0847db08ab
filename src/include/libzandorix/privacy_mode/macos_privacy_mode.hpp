#pragma once

// The platform work of privacy mode: an event tap that drops local hardware input
// but lets injected events through, and all-black gamma tables on every online
// display, with the displays' own tables saved and restored. While on, display
// changes are watched: added displays are blacked out, and a short monitor reloads
// the black tables when the system restores gamma after a change.
//
// Messages go to the system log (`macsys::system_log()`), not the process log.
// Tap work, the monitor and the deferred shutdown run on the main queue.

#include <chrono>
#include <cstdint>

namespace libzandorix::privacy_mode {

inline constexpr std::uint64_t kPrivacyEventMask = 0x0E400CFE;
inline constexpr std::chrono::milliseconds kBlackoutMonitorPeriod{200};
inline constexpr std::chrono::milliseconds kBlackoutMonitorWindow{5000};
inline constexpr float kGammaThreshold = 0.01f;
// How long a caller off the main thread waits for the main queue to install or
// remove the tap.
inline constexpr std::chrono::milliseconds kMainThreadWait{5000};

// Puts privacy mode on or off; true when it is in the requested state afterwards
// (for off: when every saved table was restored as well). Any thread. Turning on
// fails, with everything it changed undone, unless every online display was
// blacked out.
bool MacSetPrivacyMode(bool on);

// Whether privacy mode is on now (a deferred shutdown may have turned it off).
bool mac_privacy_mode_active();

namespace test_hooks {
struct MacPrivacyModeView {
  bool active;
  bool shutdown_requested;
  bool monitor_running;
  std::uint64_t monitor_start_ms;
  std::size_t saved_tables;
  bool has_tap;
};
MacPrivacyModeView mac_privacy_mode_view();
}  // namespace test_hooks

}  // namespace libzandorix::privacy_mode
