#pragma once

// The public-IPv6 probe: finds the machine's public IPv6 socket address (from the
// route towards a public resolver, then from STUN servers asked over IPv6) and
// keeps it in a process-wide cache. At most one probe per 60 s runs its network
// steps.
//
// Threading: a probe runs on its own detached thread with a single-threaded
// runtime (ipv6_probe_thread_body); the cache's mutex is held only for a
// check-and-set or a store, never across a network wait.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qem_common/error.hpp"

namespace libzandorix::common {

inline constexpr std::chrono::seconds kIpv6ProbeInterval{60};
inline constexpr std::chrono::milliseconds kStunRaceDeadline{5000};

// The handle of a spawned STUN race: waiting on it returns once the race has
// ended, however it ended. Runs on the executor that spawned it.
class StunTask {
 public:
  struct State;
  explicit StunTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<State> state_;
};

void ipv6_probe_thread_body();
boost::asio::awaitable<void> run_ipv6_probe();
// None when the rate limit stopped the probe.
boost::asio::awaitable<std::optional<StunTask>> detect_public_ipv6();
boost::asio::awaitable<void> query_public_ipv6_via_stun();
// `server` is "host:port"; the result is that text and the reported address.
boost::asio::awaitable<qem_common::Result<std::pair<std::string, boost::asio::ip::udp::endpoint>>>
stun_query_ipv6(std::string server);

// True for an IPv6 address in 2000::/3.
bool is_global_unicast_v6(const boost::asio::ip::address& address);

namespace test_hooks {
// What a probe uses instead of the build settings and the real clock while set.
struct Ipv6ProbeSetup {
  std::vector<std::string> stun_servers;  // "stun:" URLs
  std::string resolver;                   // IPv6 address text
  std::chrono::milliseconds race_deadline = kStunRaceDeadline;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the real clock
};
void set_ipv6_probe_setup(std::optional<Ipv6ProbeSetup> setup);
// Empties the cache (address and last probe).
void reset_public_ipv6_cache();
std::optional<boost::asio::ip::udp::endpoint> cached_public_ipv6();
}  // namespace test_hooks

}  // namespace libzandorix::common
