/*
 * Works out how the process was launched from its own command line, and supplies helpers for
 * client identity, network mode, key fingerprints, the rendezvous latency test and local options.
 * The launch flags are computed on first use and then kept, but an override set through the test
 * hook is consulted first on every query. The latency test runs on a detached thread, and one
 * shared flag admits a single round at a time. The shared objects are allocated and never freed,
 * so that thread can still use them during process exit.
 */
#include "libzandorix/ipc/handler_support.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "libzandorix/common/probes.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"

namespace libzandorix {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";

// The process's argument vector. Linux keeps it in /proc/self/cmdline, NUL after
// every argument.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // The NUL ends an argument, so "app\0--server\0" gives two entries and no empty third one. An
  // empty argument in the middle is kept, which leaves later positions right. If the file cannot
  // be opened, `all` is empty and so is the list.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

struct LaunchFlags {
  bool server_process;
  bool plain_launch;
};

LaunchFlags compute_launch_flags() {
  const auto args = process_arguments();
  // The flag tests look at nothing beyond args[1], so later arguments may hold arbitrary bytes
  // without stopping the process.
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    if (!qem_common::json::is_valid_utf8(args[i])) {
      std::fprintf(stderr, "program path or first argument is not valid UTF-8\n");
      std::abort();
    }
  }
  return {is_server_process_args(args), is_plain_launch_args(args)};
}

std::atomic<int>& flag_override() {
  // -1: none; else bit 0 server process, bit 1 plain launch.
  static std::atomic<int>& v = *new std::atomic<int>(-1);
  return v;
}

const LaunchFlags& launch_flags() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it. While an override is set, the callers return before reaching this.
  static const LaunchFlags& flags = *new LaunchFlags(compute_launch_flags());
  return flags;
}

}  // namespace

bool is_server_process_args(std::span<const std::string> args) {
  return args.size() >= 2 && args[1] == "--server";
}

bool is_plain_launch_args(std::span<const std::string> args) {
  // No argument after the program path counts as plain. So do "", "-" and "-x", while "--" and
  // "--server" do not.
  if (args.size() < 2) return true;
  const auto& a = args[1];
  return a.size() < 2 || !a.starts_with("--");
}

bool is_server_process() {
  if (int o = flag_override().load(); o >= 0) return (o & 1) != 0;
  return launch_flags().server_process;
}

bool is_plain_launch() {
  if (int o = flag_override().load(); o >= 0) return (o & 2) != 0;
  return launch_flags().plain_launch;
}

namespace test_hooks {
void set_launch_flags(bool server_process, bool plain_launch) {
  // Server alone stores 1, plain alone 2, both 3. Neither stores 0, which still overrides, because
  // the getters only treat negative values as unset.
  flag_override().store((server_process ? 1 : 0) | (plain_launch ? 2 : 0));
}
}  // namespace test_hooks

}  // namespace libzandorix

namespace libzandorix::common {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::common";

struct LatencyRound {
  std::atomic<bool> running{false};
  std::atomic<bool> fail_next_start{false};
  std::mutex body_mutex;
  std::function<void()> body;  // empty: the real round
};

LatencyRound& latency_round() {
  static LatencyRound& r = *new LatencyRound;
  return r;
}

}  // namespace

bool is_custom_client() { return qem_common::config::app_name() != "Zandorix"; }

bool is_direct_network() {
  // A configured SOCKS proxy settles the answer before the option is read. Without one, only the
  // exact value "Y" makes the network count as not direct.
  if (qem_common::config::Config2::get_socks()) return false;
  return qem_common::config::Config2::get_option("allow-websocket") != "Y";
}

std::string pk_to_fingerprint(std::span<const std::uint8_t> public_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(public_key.size() * 2 + public_key.size() / 2);
  std::size_t digits = 0;
  for (std::uint8_t b : public_key) {
    for (char d : {kHex[b >> 4], kHex[b & 0x0F]}) {
      // The space goes in before a digit, never after, so there is none at the end: bytes 12 ab 3c
      // give "12ab 3c".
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
    // The lock covers only the copy, so the hook can replace the body while a round is running.
    std::lock_guard lock(round.body_mutex);
    body = round.body;
  }
  if (!body) body = test_rendezvous_server_thread_body;
  try {
    if (round.fail_next_start.exchange(false)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread([body = std::move(body)] {
      // Clears the flag when the thread function is left, whether the body returned or threw a
      // caught exception. Without it every later request would be skipped.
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
    // No thread exists to run `Done` in this case, so the claim on the flag is given back here.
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

namespace libzandorix::ui_interface {

std::string get_local_option(std::string_view key) {
  std::string value = qem_common::config::ConfigLocal::get_option(key);
  if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") &&
      value.empty()) {
    // Only an unset value gets this default: empty for a public rendezvous server, "N" for any
    // other. A stored value is returned unchanged.
    return common::is_public(qem_common::config::Config::get_rendezvous_server()) ? "" : "N";
  }
  return value;
}

}  // namespace libzandorix::ui_interface
