#pragma once

// The aiortc peer process of the webrtc tests, and the coroutine runner.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "peer_process.hpp"

namespace webrtc_test {

inline const std::string kPython = "/usr/bin/python3";
inline const std::string kPeerScript = std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/webrtc/aiortc_peer.py";

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AiortcPeer {
 public:
  bool start(const std::string& role, const std::string& scenario, const std::string& ice_json = "[]") {
    return process_.start({kPython, kPeerScript, role, scenario, dir_.str(), ice_json}, dir_ / "log");
  }
  // The file's text once it exists (empty after `timeout`).
  std::string wait(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(dir_ / name)) return read_file(dir_ / name);
      if (std::filesystem::exists(dir_ / "done") && name != "done") return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  void put(const std::string& name, const std::string& text) {
    dir_.write(name + ".tmp", text);
    std::filesystem::rename(dir_ / (name + ".tmp"), dir_ / name);
  }
  std::string log() const { return read_file(dir_ / "log"); }

 private:
  peer::TempDir dir_;
  peer::Process process_;
};

// Runs one coroutine to completion on a fresh io_context of the test thread.
template <class F>
void run(F&& make) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::forward<F>(make)(), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace webrtc_test
