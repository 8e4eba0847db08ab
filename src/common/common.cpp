/*
 * Answers small questions about the client and runs the rendezvous latency test on a detached
 * background thread. A single shared state admits one round at a time: test_rendezvous_server
 * claims the running flag and copies the body to run, and the thread clears the flag when the body
 * ends. The test hooks swap that body or make the next thread start fail.
 */
#include "libzandorix/common/common.hpp"

#include <atomic>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "libzandorix/common/rendezvous_latency.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"

namespace libzandorix::common {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::common";

struct LatencyRound {
  std::atomic<bool> running{false};
  std::atomic<bool> fail_next_start{false};
  std::mutex body_mutex;
  std::function<void()> body;  // empty: the real round
};

// Never destroyed, because a detached round may still touch it while the process exits.
LatencyRound& latency_round() {
  static LatencyRound& r = *new LatencyRound;
  return r;
}

}  // namespace

bool is_custom_client() { return qem_common::config::app_name() != "Zandorix"; }

bool is_direct_network() {
  if (qem_common::config::Config2::get_socks()) return false;
  return qem_common::config::Config2::get_option("allow-websocket") != "Y";
}

std::string pk_to_fingerprint(std::span<const std::uint8_t> public_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // A 32-byte key gives 64 digits and 15 spaces, 79 characters in the 80 reserved here.
  out.reserve(public_key.size() * 2 + public_key.size() / 2);
  std::size_t digits = 0;
  for (std::uint8_t b : public_key) {
    for (char d : {kHex[b >> 4], kHex[b & 0x0F]}) {
      // Bytes ab cd ef come out as "abcd ef": the space goes before the digit that opens a new
      // group, so none trails.
      if (digits > 0 && digits % 4 == 0) out.push_back(' ');
      out.push_back(d);
      ++digits;
    }
  }
  return out;
}

void test_rendezvous_server() {
  auto& round = latency_round();
  // One round at a time: a request while a round runs would only measure the same
  // servers again and pile up threads.
  if (round.running.exchange(true)) {
    ZLOG_DEBUG(kLogTarget, "rendezvous latency test already running, request skipped");
    return;
  }
  std::function<void()> body;
  {
    std::lock_guard lock(round.body_mutex);
    body = round.body;
  }
  if (!body) body = test_rendezvous_server_thread_body;
  try {
    if (round.fail_next_start.exchange(false)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread([body = std::move(body)] {
      // Clears the flag when the thread's lambda exits, also after an exception has been caught
      // and logged.
      struct Done {
        ~Done() { latency_round().running.store(false); }
      } done;
      try {
        body();
      } catch (const std::exception& e) {
        ZLOG_ERROR(kLogTarget, "rendezvous latency test failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to clear the flag, and left set it would make each later request be
    // skipped.
    round.running.store(false);
    ZLOG_ERROR(kLogTarget, "Failed to start the rendezvous latency test thread: {}", e.what());
  }
}

namespace test_hooks {
void set_latency_round_body(std::function<void()> body) {
  auto& round = latency_round();
  std::lock_guard lock(round.body_mutex);
  round.body = std::move(body);
}
bool latency_round_running() { return latency_round().running.load(); }
void fail_next_thread_start() { latency_round().fail_next_start.store(true); }
}  // namespace test_hooks

}  // namespace libzandorix::common
