#pragma once

// The application object of the process (asked to terminate) and the launcher of
// new instances of the application bundle. Linux has neither: the system's form
// here is a stand-in that records each request, and tests install their own
// recorder to observe them.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

class App {
 public:
  virtual ~App() = default;

  // Sends "terminate:" with no sender to the shared application object.
  virtual void terminate() = 0;
  // Starts the program `argv[0]` (an absolute path) with the rest as its
  // arguments, without waiting for it; an error when it did not start.
  virtual Result<void> launch(const std::vector<std::string>& argv) = 0;
};

// Records every request; launches fail on demand. Safe from any thread.
class RecordingApp final : public App {
 public:
  struct Requests {
    std::size_t terminate_calls = 0;
    // Each launch's argument vector, program first.
    std::vector<std::vector<std::string>> launches;
  };

  void terminate() override;
  // Recorded whether or not it is made to fail.
  Result<void> launch(const std::vector<std::string>& argv) override;

  Requests requests() const;
  void set_launch_fails(bool fails);

 private:
  mutable std::mutex mutex_;
  Requests requests_;
  bool launch_fails_ = false;
};

// The operating system's facility (on Linux a RecordingApp nobody reads).
App& system_app();

// The facility in force: the system's unless a test installed another.
App& app();

// Installs `facility` (not owned; it must outlive its use), or the system's again
// for nullptr. Returns the one installed before.
App* set_app(App* facility);

using ScopedApp = ScopedFacility<App, &set_app>;

}  // namespace macsys
