#pragma once

// The watched values taken before options or configuration records received over
// IPC are applied, compared when the handling of that message ends. The comparison
// runs in the destructor, so it also runs when the handling is abandoned (the
// connection's task is destroyed while a reply is pending).
//
// Announcements, in this order, at most once each: a reset of the per-host TLS
// cache, a rendezvous restart, the audio restart, a new voice-call input device.

#include <string>
#include <vector>

namespace libzandorix::ipc {

class RestartCheck {
 public:
  // Reads the eight watched values now.
  RestartCheck();
  // Compares and announces; never throws.
  ~RestartCheck();

  RestartCheck(const RestartCheck&) = delete;
  RestartCheck& operator=(const RestartCheck&) = delete;

 private:
  void compare() const;

  std::string stop_service_;
  std::vector<std::string> rendezvous_servers_;
  std::string audio_input_;
  std::string voice_call_input_;
  std::string allow_websocket_;
  std::string disable_udp_;
  std::string allow_insecure_tls_fallback_;
  std::string api_server_;
};

}  // namespace libzandorix::ipc
