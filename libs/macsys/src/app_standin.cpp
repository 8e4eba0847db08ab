// Linux stand-in for the application object: records termination requests and the
// launches that would run the bundle again.

#include "macsys/app.hpp"

namespace macsys {

void RecordingApp::terminate() {
  std::lock_guard lock(mutex_);
  ++requests_.terminate_calls;
}

Result<void> RecordingApp::launch(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  requests_.launches.push_back(argv);
  if (launch_fails_) return make_error("launch refused by the test");
  return {};
}

RecordingApp::Requests RecordingApp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingApp::set_launch_fails(bool fails) {
  std::lock_guard lock(mutex_);
  launch_fails_ = fails;
}

App& system_app() {
  static auto* facility = new RecordingApp;
  return *facility;
}

}  // namespace macsys
