#pragma once

// The application object of the process: asking it to terminate, and launching a
// new instance of the application bundle, through macsys::app() (tests install a
// macsys::RecordingApp to observe the requests).

#include <string>
#include <string_view>

namespace libzandorix::platform::macos {

// Started by absolute path, never looked up through PATH.
inline constexpr std::string_view kOpenProgram = "/usr/bin/open";

// Sends "terminate:" with no sender to the shared application object.
void quit_gui();

// Starts kOpenProgram with "-n" and `bundle_path`; does not wait for it, and a
// failure to start is not reported.
void relaunch_app(const std::string& bundle_path);

}  // namespace libzandorix::platform::macos
