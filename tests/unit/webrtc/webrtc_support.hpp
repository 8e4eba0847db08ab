#pragma once

// The aiortc peer process of the webrtc tests, the coroutine runner, the test
// messages and waits, and the fixture every stream test starts from.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_process.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"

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

// `n` bytes that depend on `seed` only, so a mixed-up message shows.
inline std::shared_ptr<const std::vector<std::uint8_t>> pattern(std::size_t n, std::uint8_t seed) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  if (n > 0) randombytes_buf_deterministic(v->data(), n, std::array<unsigned char, 32>{seed}.data());
  return v;
}

inline boost::asio::awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Waits until `pred` holds, polling; false after `ms`.
template <class P>
boost::asio::awaitable<bool> eventually(P pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (pred()) co_return true;
    co_await sleep_ms(20);
  }
  co_return pred();
}

// Waits until the stream's connection is closed; false after `ms`.
inline boost::asio::awaitable<bool> closes(const qem_common::webrtc::WebRTCStream& s, int ms = 10000) {
  const auto closed = [&s] { return s.state().kind == qem_common::webrtc::WebRTCConnState::Kind::Closed; };
  co_return co_await eventually(closed, ms);
}

using Received = std::optional<qem_common::Result<std::optional<qem_common::bytes_codec::ByteBuffer>>>;

// One receive on `stream` (a clone) until `deadline`, its result left in `out`;
// for a receive that waits while the test goes on (co_spawn it, detached).
inline boost::asio::awaitable<void> receive_into(qem_common::webrtc::WebRTCStream stream, std::shared_ptr<Received> out,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto r = co_await stream.next_until(deadline);
  *out = std::move(r);
}

// No lookups of the built-in public STUN servers from the tests.
class WebRTCTest : public ::testing::Test {
 protected:
  void SetUp() override { qem_common::config::Config2::set_option("ice-servers", "stun:127.0.0.1:9"); }
};

}  // namespace webrtc_test
