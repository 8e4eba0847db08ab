/*
 * Finds out whether two connections from one local endpoint are seen from outside with the same
 * port, and stores the answer as the NAT type in Config2. test_nat_type starts two detached
 * threads, one for the IPv6 probe and one for the NAT test. The NAT thread repeats its attempt
 * with growing pauses until one succeeds, a type is already stored or the network is not direct.
 * Each attempt is a coroutine run to its end on its own io_context. The threads share a set of
 * replaceable hooks under a mutex, and an atomic flag keeps a second NAT test from running beside
 * the first.
 */
#include "libzandorix/common/nat_test.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "libzandorix/common/common.hpp"
#include "libzandorix/common/public_ipv6.hpp"
#include "libzandorix/ipc/client.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/socket_client/socket_client.hpp"
#include "qem_common/stream/stream.hpp"

namespace libzandorix::common {

namespace {

namespace asio = boost::asio;
using qem_common::config::Config;
using qem_common::config::Config2;
using qem_common::rendezvous::RendezvousMessage;
constexpr std::string_view kLogTarget = "libzandorix::common";

// The mutex guards the three functions. An empty one means the built-in behaviour.
struct NatHooks {
  std::mutex mutex;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<void()> ipv6_body;
  std::function<void()> nat_body;
};
NatHooks& hooks() {
  // Never freed, so that a detached thread can still use it while static objects are being
  // destroyed at process exit.
  static NatHooks& h = *new NatHooks;
  return h;
}

// True from the moment a NAT-test thread begins testing until it ends.
std::atomic<bool>& nat_test_guard() {
  static auto& guard = *new std::atomic<bool>(false);
  return guard;
}

void retry_sleep(std::chrono::seconds delay) {
  std::function<void(std::chrono::seconds)> sleep;
  {
    std::lock_guard lock(hooks().mutex);
    sleep = hooks().sleep;
  }
  // The hook is called on a copy with the lock released; a long sleep under the lock would block
  // the setters and test_nat_type.
  if (sleep) {
    sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

// Runs `task` to completion on a fresh single-threaded runtime; an exception that
// escapes the task comes back as an error.
template <class T>
qem_common::Result<T> run_on_fresh_runtime(std::function<asio::awaitable<T>()> task) {
  asio::io_context io(1);
  std::optional<qem_common::Result<T>> out;
  // When the task throws, asio passes a default-constructed T beside the exception, so T must be
  // default constructible.
  asio::co_spawn(io, task(), [&out](std::exception_ptr e, T value) {
    if (!e) {
      out.emplace(std::move(value));
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.emplace(qem_common::make_error(ex.what()));
    }
  });
  // Returns once no work is left, so the handler's reference to `out` is not used after this
  // function ends.
  io.run();
  if (!out) return qem_common::make_error("task did not finish");
  return std::move(*out);
}

// Takes ownership of `arg`, which is freed even if the body throws. An exception that left a
// thread's entry function would end the process.
void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (const std::exception& e) {
    ZLOG_ERROR(kLogTarget, "probe thread ended abnormally: {}", e.what());
  }
  return nullptr;
}

// Uses pthreads directly because std::thread has no way to set the stack size. Failure to start a
// thread is fatal to the process.
void spawn_detached(std::function<void()> body) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    (void)::pthread_attr_setstacksize(&attr, kProbeThreadStackBytes);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::function<void()>(std::move(body));
    pthread_t thread;
    rc = ::pthread_create(&thread, &attr, thread_entry, arg);
    ::pthread_attr_destroy(&attr);
    // A started thread frees the argument in thread_entry; if none was started, it still belongs
    // to this function.
    if (rc != 0) delete arg;
  }
  if (rc != 0) {
    ZLOG_ERROR(kLogTarget, "failed to spawn thread");
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string nat_type_name(std::int32_t type) {
  switch (type) {
    case UNKNOWN_NAT:
      return "UNKNOWN_NAT";
    case ASYMMETRIC:
      return "ASYMMETRIC";
    case SYMMETRIC:
      return "SYMMETRIC";
    default:
      return std::to_string(type);
  }
}

// From a start of 0 the delays run 1, 3, 7, 15, 31 seconds and so on, until kNatRetryDelayMax
// takes over.
std::chrono::seconds next_nat_retry_delay(std::chrono::seconds previous) {
  const auto sum = previous * 2 + std::chrono::seconds(1);
  return sum >= kNatRetryDelayMax ? kNatRetryDelayMax : sum;
}

// Writes IPv6 from the raw bytes, which leaves out any scope id. For example, 2001:db8:0:0:1:0:0:1
// has two zero runs of length 2; the first wins and the text is "2001:db8::1:0:0:1".
std::string ip_text(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto b = address.to_v6().to_bytes();
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of at least two zero groups becomes "::"; the first of equal runs.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this steps past the whole run: with a start of 2
      // and a length of 2, i becomes 3 and then 4.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// Picks the largest unit that fits and drops trailing zeros: 1'500'000 ns gives "1.5ms". A
// negative duration counts as 0 and gives "0ns".
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  struct Unit {
    std::int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& unit : kUnits) {
    // The last unit is accepted for any value, which is how 0 gets its text.
    if (ns < unit.size && unit.size != 1) continue;
    std::string out = std::to_string(ns / unit.size);
    if (const std::int64_t frac = ns % unit.size; frac != 0) {
      // Padding to the unit's width keeps leading zeros: 1'050'000'000 ns leaves 50'000'000,
      // padded to "050000000" and trimmed to "05", so the text is "1.05s" and not "1.5s".
      std::string digits = fmt::format("{:0{}}", frac, unit.digits);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += unit.name;
    return out;
  }
  return "0ns";
}

// The time-out applies to each read, not to the whole call, so skipped key exchanges can stretch
// the wait to kRepliesReadAtMost times as long. A read error, an empty frame and an unreadable
// message all come back as nothing.
asio::awaitable<std::optional<RendezvousMessage>> read_rendezvous_reply(
    qem_common::stream::Stream& stream, std::optional<std::uint64_t> ms) {
  const std::uint64_t timeout = ms.value_or(kRendezvousReplyTimeoutMs);
  for (int read = 0; read < kRepliesReadAtMost; ++read) {
    auto frame = co_await stream.next_timeout(timeout);
    if (!frame || !*frame) co_return std::nullopt;
    auto message = RendezvousMessage::merge_from((*frame)->span());
    if (!message) co_return std::nullopt;
    if (message->key_exchange()) continue;  // the test never performs the exchange
    co_return std::move(*message);
  }
  co_return std::nullopt;
}

// True means that both ports were learnt and the type is stored; false means that an answer was
// missing or unusable; an error means that a connect or send failed.
asio::awaitable<qem_common::Result<bool>> test_nat_type_once() {
  ZLOG_INFO(kLogTarget, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string server = Config::get_rendezvous_server();
  const std::string second_server = qem_common::socket_client::offset_port(server, -1);
  RendezvousMessage request;
  request.set_test_nat_request({.serial = Config2::get_serial(), .unknown_fields = {}});

  std::optional<asio::ip::tcp::endpoint> local;
  std::int32_t ports[2] = {0, 0};
  for (int leg = 0; leg < 2; ++leg) {
    std::string target = leg == 0 ? server : second_server;
    auto stream =
        co_await qem_common::socket_client::connect_tcp(target, local, kNatConnectTimeoutMs);
    if (!stream) co_return std::unexpected(stream.error());
    if (leg == 0) {
      // The second connection is made from this same endpoint. With a different local port,
      // differing outside ports would say nothing about the NAT.
      local = stream->local_addr();
      Config2::set_option("local-ip-addr", ip_text(local->address()));
    }
    if (auto sent = co_await stream->send(request); !sent) co_return std::unexpected(sent.error());
    std::optional<std::uint64_t> no_timeout;
    auto reply = co_await read_rendezvous_reply(*stream, no_timeout);
    if (!reply) break;  // the stream closes here; no second connection after a silent first
    if (const auto* response = reply->test_nat_response()) {
      ZLOG_DEBUG(kLogTarget, "Got nat response from {}: port={}", target, response->port);
      ports[leg] = response->port;
      // A response may also bring a new server list, stored as comma-separated text ("a" and "b"
      // give "a,b"). Its serial is stored too, and a later attempt sends it in the request.
      if (response->cu) {
        std::string servers;
        for (const auto& s : response->cu->rendezvous_servers) {
          if (!servers.empty()) servers += ',';
          servers += s;
        }
        Config2::set_option("rendezvous-servers", std::move(servers));
        Config2::set_serial(response->cu->serial);
      }
    }
  }

  // A leg without a NAT response leaves its port at 0, so one missing answer is enough to leave
  // the stored type untouched.
  if (ports[0] <= 0 || ports[1] <= 0) co_return false;
  // Ports 40001 and 40001 give ASYMMETRIC, 40001 and 40002 give SYMMETRIC.
  const NatType type = ports[0] == ports[1] ? ASYMMETRIC : SYMMETRIC;
  Config2::set_nat_type(type);
  ZLOG_INFO(kLogTarget, "Tested nat type: {} in {}", nat_type_name(type),
            elapsed_text(std::chrono::steady_clock::now() - start));
  co_return true;
}

void nat_test_thread_body() {
  auto& guard = nat_test_guard();
  // exchange returns the former value, so of two threads arriving together exactly one goes on.
  if (guard.exchange(true)) return;
  // A destructor clears the flag on every way out, exceptions included; a flag left set would
  // block later tests for the life of the process.
  struct ClearGuard {
    std::atomic<bool>& guard;
    ~ClearGuard() { guard.store(false); }
  } clear{guard};

  // Only the refresh of the local proxy settings matters, not the value.
  (void)run_on_fresh_runtime<std::pair<std::optional<ipc::Socks5Server>, std::string>>(
      [] { return ipc::get_socks_ws(); });

  std::chrono::seconds delay{0};
  for (;;) {
    // Checked before every attempt, not once: a proxy switched on during a sleep
    // would otherwise be tested through and give the proxy's type.
    if (!is_direct_network()) {
      // Without a direct network the type is set to SYMMETRIC with no test at all.
      Config2::set_nat_type(SYMMETRIC);
      return;
    }
    // Two layers of result: the outer one holds an exception that escaped, the inner one the
    // attempt's own outcome.
    auto ran = run_on_fresh_runtime<qem_common::Result<bool>>([] { return test_nat_type_once(); });
    // An exception that escaped the attempt counts as its error.
    qem_common::Result<bool> result = ran ? std::move(*ran) : std::unexpected(ran.error());
    if (!result) ZLOG_ERROR(kLogTarget, "test nat: {}", result.error().message);
    if (result && *result) return;
    // After a failed attempt the loop goes on only while no type is known; a type stored earlier
    // is kept and ends the thread.
    if (Config2::get_nat_type() != UNKNOWN_NAT) return;
    delay = next_nat_retry_delay(delay);
    retry_sleep(delay);
  }
}

// Returns at once without waiting for either thread. If a NAT test is already running, the new NAT
// thread ends at its guard, while the IPv6 thread applies its own interval.
void test_nat_type() {
  std::function<void()> ipv6, nat;
  {
    std::lock_guard lock(hooks().mutex);
    ipv6 = hooks().ipv6_body;
    nat = hooks().nat_body;
  }
  spawn_detached(ipv6 ? std::move(ipv6) : std::function<void()>(ipv6_probe_thread_body));
  spawn_detached(nat ? std::move(nat) : std::function<void()>(nat_test_thread_body));
}

namespace test_hooks {
// An empty function brings back the real sleep.
void set_nat_retry_sleep(std::function<void(std::chrono::seconds)> sleep) {
  std::lock_guard lock(hooks().mutex);
  hooks().sleep = std::move(sleep);
}
void set_probe_thread_bodies(std::function<void()> ipv6, std::function<void()> nat) {
  std::lock_guard lock(hooks().mutex);
  hooks().ipv6_body = std::move(ipv6);
  hooks().nat_body = std::move(nat);
}
// The flag is set by the thread itself, so false directly after test_nat_type() does not prove
// that no test is about to begin.
bool nat_test_running() { return nat_test_guard().load(); }
}  // namespace test_hooks

}  // namespace libzandorix::common
