/*
 * Looks for this machine's public IPv6 address in two ways and keeps the result in a process-wide
 * cache. detect_public_ipv6 first enforces a minimum interval, then stores the local address the
 * system would route from if it is global, and finally starts a race of STUN queries whose first
 * success overwrites it. The race runs on in the background of the same executor, and the StunTask
 * handed back lets the caller wait for its end. ipv6_probe_thread_body drives all this on a
 * single-threaded io_context, so the race state needs no lock, while the cache and the replaceable
 * setup have a mutex each.
 */
#include "libzandorix/common/public_ipv6.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>

#include "qem_common/log.hpp"
#include "qem_common/stun/stun_client.hpp"
#include "zandorix/probe_settings.hpp"

namespace libzandorix::common {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "libzandorix::common";
constexpr std::uint16_t kResolverPort = 53;

// last_probe marks the start of a probe, not its success, so a failed one uses up the interval
// too. The address stays when a later probe finds nothing.
struct PublicIpv6Cache {
  std::mutex mutex;
  std::optional<udp::endpoint> address;
  std::optional<Clock::time_point> last_probe;
};

// Never freed, so a detached probe thread can still reach it during process exit.
PublicIpv6Cache& public_ipv6_cache() {
  static PublicIpv6Cache& cache = *new PublicIpv6Cache;
  return cache;
}

struct SetupSlot {
  std::mutex mutex;
  std::optional<test_hooks::Ipv6ProbeSetup> setup;
};
SetupSlot& setup_slot() {
  static SetupSlot& slot = *new SetupSlot;
  return slot;
}

test_hooks::Ipv6ProbeSetup current_setup() {
  auto& slot = setup_slot();
  {
    std::lock_guard lock(slot.mutex);
    // Returned as a copy: a probe under way keeps its setup even if the slot is replaced
    // meanwhile.
    if (slot.setup) return *slot.setup;
  }
  test_hooks::Ipv6ProbeSetup setup;
  std::string_view list = zandorix::build::kStunServers;
  while (!list.empty()) {
    // "a,b" yields "a" and then "b". Without a comma, substr takes the whole rest and the list
    // becomes empty, which ends the loop. An empty entry, as in "a,,b", is kept here and later
    // dropped by the "stun:" filter.
    const auto comma = list.find(',');
    setup.stun_servers.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  setup.resolver = zandorix::build::kIpv6ProbeResolver;
  return setup;
}

// Serves the probe interval only; the race deadline is measured with the real clock.
Clock::time_point now_of(const test_hooks::Ipv6ProbeSetup& setup) {
  return setup.now ? setup.now() : Clock::now();
}

std::string endpoint_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

void store_address(const udp::endpoint& address) {
  auto& cache = public_ipv6_cache();
  std::lock_guard lock(cache.mutex);
  cache.address = address;
}

// The local address the system would use towards the public resolver; connecting
// a UDP socket sends nothing.
qem_common::Result<udp::endpoint> local_route_address(asio::any_io_executor ex,
                                                      const std::string& resolver) {
  boost::system::error_code ec;
  const auto target = asio::ip::make_address_v6(resolver, ec);
  if (ec) return qem_common::make_error(ec.message());
  udp::socket socket(ex);
  socket.open(udp::v6(), ec);
  // Each step runs only if the one before it succeeded, so `ec` still holds the first error at the
  // end.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) socket.connect(udp::endpoint(target, kResolverPort), ec);
  udp::endpoint local;
  // The socket was bound to the unspecified address; it is the connect that makes the system
  // choose a route and with it the concrete source address read here.
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return qem_common::make_error(ec.message());
  return local;
}

}  // namespace

// A timer used as an event: it never expires by itself, and cancelling it wakes the waiter.
// `finished` holds the truth, because a cancel that comes before anyone waits is lost.
struct StunTask::State {
  explicit State(asio::any_io_executor ex) : done(ex) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  bool finished = false;
  asio::steady_timer done;
};

asio::awaitable<void> StunTask::wait() {
  while (!state_->finished) {
    boost::system::error_code ec;
    co_await state_->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool is_global_unicast_v6(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  // Tests for the top three bits 001, the range 2000::/3. A first byte of 0x2a gives 0x20 and
  // passes; 0xfe (link-local) and 0xfd (unique local) both give 0xE0 and fail.
  return (address.to_v6().to_bytes()[0] & 0xE0) == 0x20;
}

asio::awaitable<qem_common::Result<std::pair<std::string, udp::endpoint>>> stun_query_ipv6(
    std::string server) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return qem_common::make_error(ec.message());

  // "host:port" or "[v6]:port"; the resolver takes the host without brackets.
  std::string host, port;
  // For "[2001:db8::1]:3478" the "]:" is at 12, so the host is the 11 characters from 1 and the
  // port starts at 14. A bracket without "]:" leaves both empty and ends as invalid input below.
  if (server.starts_with('[')) {
    const auto close = server.find("]:");
    if (close != std::string::npos) {
      host = server.substr(1, close - 1);
      port = server.substr(close + 2);
    }
  } else if (const auto colon = server.rfind(':'); colon != std::string::npos) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  if (host.empty() || port.empty()) {
    co_return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                     "invalid STUN server address: " + server);
  }
  udp::resolver resolver(ex);
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return qem_common::make_error(resolve_ec.message());
  std::optional<udp::endpoint> target;
  // The socket is IPv6 only, so the first IPv6 result is taken and a name with IPv4 addresses
  // alone is an error.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6()) {
      target = entry.endpoint();
      break;
    }
  }
  if (!target) {
    co_return qem_common::make_error("Failed to resolve STUN ipv6 server address: " + server);
  }

  std::string software = zandorix::build::kStunSoftware;
  auto mapped = co_await qem_common::stun::binding_query(socket, *target, std::move(software));
  if (!mapped) co_return std::unexpected(mapped.error());
  if (!mapped->address().is_v6()) {
    co_return qem_common::make_error("STUN server returned non-IPv6 address: " +
                                     endpoint_text(*mapped));
  }
  co_return std::pair{std::move(server), *mapped};
}

// Asks all servers at once and stores the first address that arrives. It returns only when every
// query has ended, whether by success, failure or cancellation.
asio::awaitable<void> query_public_ipv6_via_stun() {
  const auto setup = current_setup();
  std::vector<std::string> servers;
  for (const auto& url : setup.stun_servers) {
    // Entries with another scheme are skipped; the 5 characters of "stun:" are cut off.
    if (url.starts_with("stun:")) servers.push_back(url.substr(5));
  }

  auto ex = co_await asio::this_coro::executor;
  // Shared by this coroutine and the completion handlers, each of which keeps it alive. The
  // signals are created at their full number because the slots bound below belong to them, so the
  // vector must not grow afterwards.
  struct Race {
    explicit Race(asio::any_io_executor e, std::size_t n) : wake(e), signals(n) {}
    std::size_t outstanding = 0;
    bool won = false;
    std::string last_error;
    asio::steady_timer wake;
    std::vector<asio::cancellation_signal> signals;
  };
  auto race = std::make_shared<Race>(ex, servers.size());
  race->outstanding = servers.size();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    using QueryResult = qem_common::Result<std::pair<std::string, udp::endpoint>>;
    asio::co_spawn(
        ex, stun_query_ipv6(servers[i]),
        asio::bind_cancellation_slot(
            race->signals[i].slot(), [race, i](std::exception_ptr e, QueryResult result) {
              // Counted down for every outcome, the winner's included; both waiting loops below
              // depend on reaching 0.
              --race->outstanding;
              if (e) {
                // Only a cancelled query ends with an exception here.
                if (!race->won) race->last_error = "STUN query cancelled";
              } else if (result) {
                // A second query may succeed before its cancellation takes effect; its address is
                // then ignored.
                if (!race->won) {
                  race->won = true;
                  store_address(result->second);
                  ZLOG_DEBUG(kLogTarget, "Found public IPv6 address via STUN server {}: {}",
                             result->first, endpoint_text(result->second));
                  // The winner skips its own signal, as its query has already ended.
                  for (std::size_t j = 0; j < race->signals.size(); ++j) {
                    if (j != i) race->signals[j].emit(asio::cancellation_type::terminal);
                  }
                }
              } else {
                race->last_error = result.error().message;
              }
              race->wake.cancel();
            }));
  }

  const auto deadline = Clock::now() + setup.race_deadline;
  // Any finished query cancels the timer, so each wake-up checks the conditions again. If one of
  // three servers fails, 2 are outstanding and the wait resumes towards the same deadline. With no
  // servers at all the loop is skipped.
  while (!race->won && race->outstanding > 0 && Clock::now() < deadline) {
    race->wake.expires_at(deadline);
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!race->won) {
    if (race->outstanding == 0) {
      ZLOG_ERROR(kLogTarget, "Failed to get public IPv6 address: {}", race->last_error);
    } else {
      ZLOG_WARN(kLogTarget, "No STUN server answered for IPv6 within {}ms",
                setup.race_deadline.count());
    }
  }
  // No query outlives the race: cancel the rest and wait for their ends.
  for (auto& signal : race->signals) signal.emit(asio::cancellation_type::terminal);
  while (race->outstanding > 0) {
    // No deadline any more: only a completion handler's cancel ends this wait, once for each query
    // that is still finishing.
    race->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Returns nothing when the last probe is too recent; otherwise the STUN race is already started
// when the task comes back.
asio::awaitable<std::optional<StunTask>> detect_public_ipv6() {
  const auto setup = current_setup();
  auto& cache = public_ipv6_cache();
  {
    std::lock_guard lock(cache.mutex);
    const auto now = now_of(setup);
    // The age is cut to whole seconds, so 9.9 s counts as 9. A clock reading earlier than the last
    // probe also skips. Setting last_probe under the same lock keeps two simultaneous callers from
    // both passing.
    if (cache.last_probe &&
        (now < *cache.last_probe || std::chrono::duration_cast<std::chrono::seconds>(
                                        now - *cache.last_probe) < kIpv6ProbeInterval)) {
      co_return std::nullopt;
    }
    cache.last_probe = now;
  }

  auto ex = co_await asio::this_coro::executor;
  auto local = local_route_address(ex, setup.resolver);
  // A failure here, or an address that is not global, does not end the probe: the STUN race still
  // follows.
  if (!local) {
    ZLOG_WARN(kLogTarget, "Failed to bind IPv6 socket: {}", local.error().message);
  } else if (is_global_unicast_v6(local->address())) {
    store_address(*local);
    ZLOG_DEBUG(kLogTarget, "Found public IPv6 address locally: {}", endpoint_text(*local));
  }

  auto state = std::make_shared<StunTask::State>(ex);
  // The exception is dropped, but `finished` is set in either case, so a waiter is released even
  // if the race ended abnormally.
  asio::co_spawn(ex, query_public_ipv6_via_stun(), [state](std::exception_ptr) {
    state->finished = true;
    state->done.cancel();
  });
  co_return StunTask(state);
}

asio::awaitable<void> run_ipv6_probe() {
  auto task = co_await detect_public_ipv6();
  if (task) co_await task->wait();
}

void ipv6_probe_thread_body() {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    ZLOG_ERROR(kLogTarget, "Failed building the Runtime: {}", e.what());
    return;
  }
  asio::co_spawn(*io, run_ipv6_probe(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ZLOG_ERROR(kLogTarget, "IPv6 probe ended abnormally: {}", ex.what());
    }
  });
  // Returns when no work is left, so the thread lives until the STUN race has ended.
  io->run();
}

namespace test_hooks {
// Passing nothing returns to the build's settings. A change takes effect at the next current_setup
// call.
void set_ipv6_probe_setup(std::optional<Ipv6ProbeSetup> setup) {
  auto& slot = setup_slot();
  std::lock_guard lock(slot.mutex);
  slot.setup = std::move(setup);
}
// Clearing last_probe as well lets the next probe start without waiting for the interval.
void reset_public_ipv6_cache() {
  auto& cache = public_ipv6_cache();
  std::lock_guard lock(cache.mutex);
  cache.address.reset();
  cache.last_probe.reset();
}
std::optional<udp::endpoint> cached_public_ipv6() {
  auto& cache = public_ipv6_cache();
  std::lock_guard lock(cache.mutex);
  return cache.address;
}
}  // namespace test_hooks

}  // namespace libzandorix::common
