#pragma once

// A scripted TCP peer on 127.0.0.1 for the cases no real daemon produces
// (malformed proxy replies, early closes): it accepts connections one after the
// other, reads each request head up to the empty line, records it, answers with
// the scripted bytes, then echoes, holds or closes.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer {

class ScriptedPeer {
 public:
  enum class After { Close, Echo, Hold };

  ScriptedPeer(std::string reply, After after, bool read_request = true);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  int connections() const;

 private:
  void serve();
  std::string reply_;
  After after_;
  bool read_request_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::thread thread_;
};

// A TCP echo server on 127.0.0.1 and, where the host has IPv6, on [::1] with the
// same port: what a tunnel leads to, whichever address a name resolves to. With a
// greeting, each connection first receives those bytes unasked.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting = "");
  bool has_v6() const { return listen6_fd_ >= 0; }
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve();
  std::string greeting_;
  int listen_fd_ = -1;
  int listen6_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace peer
