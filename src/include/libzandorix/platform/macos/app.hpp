#pragma once

// The application object of the process: asking it to terminate, and launching a
// new instance of the application bundle. Linux has neither, so the stand-in
// records each request for tests to observe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace libzandorix::platform::macos {

// Started by absolute path, never looked up through PATH.
inline constexpr std::string_view kOpenProgram = "/usr/bin/open";

// Sends "terminate:" with no sender to the shared application object.
void quit_gui();

// Starts kOpenProgram with "-n" and `bundle_path`; does not wait for it, and a
// failure to start is not reported.
void relaunch_app(const std::string& bundle_path);

namespace standin {
struct AppRequests {
  std::size_t terminate_calls = 0;
  // Each launch's argument vector, program first.
  std::vector<std::vector<std::string>> launches;
};
AppRequests app_requests();
// Makes launches fail (they are still recorded); the caller must carry on.
void set_launch_fails(bool fails);
void reset_app_requests();
}  // namespace standin

}  // namespace libzandorix::platform::macos
