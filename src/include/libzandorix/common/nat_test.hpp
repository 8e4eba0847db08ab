#pragma once

// The NAT-type test: two TCP connections, one after the other and from the same
// local address and port, to the rendezvous server's port and the port below it;
// the server reports the public source port of each. Equal ports store
// ASYMMETRIC, different ones SYMMETRIC; behind a proxy or WebSocket no test is
// made and the type is SYMMETRIC.
//
// Threading: the trigger runs on the IPC handler's thread and only starts
// detached threads; each test attempt runs on a runtime of its own. One
// process-wide guard lets a single NAT-test thread test at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qem_common/error.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"

namespace qem_common::stream {
class Stream;
}

namespace libzandorix::common {

enum NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };

inline constexpr std::uint64_t kNatConnectTimeoutMs = 18000;
inline constexpr std::uint64_t kRendezvousReplyTimeoutMs = 18000;
inline constexpr int kRepliesReadAtMost = 2;
inline constexpr std::chrono::seconds kNatRetryDelayMax{300};
inline constexpr std::size_t kProbeThreadStackBytes = 2 * 1024 * 1024;

// "UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC"; other values as their number.
std::string nat_type_name(std::int32_t type);

// The retry delay after `previous`: twice it plus 1 s, capped at 300 s.
std::chrono::seconds next_nat_retry_delay(std::chrono::seconds previous);

// An address without its port as "local-ip-addr" stores it: dotted decimal, or
// RFC 5952 text (no zone; an IPv4-mapped address as "::ffff:a.b.c.d").
std::string ip_text(const boost::asio::ip::address& address);

// An elapsed time in the largest unit ("s", "ms", "µs", "ns") in which it is at
// least one, with a fraction only when needed; negative durations are "0ns".
std::string elapsed_text(std::chrono::nanoseconds elapsed);

// Starts the IPv6-probe thread, then the NAT-test thread (detached, 2 MiB stacks).
// A thread that cannot be started ends the process ("failed to spawn thread").
void test_nat_type();
void nat_test_thread_body();
// True when a type was determined and stored.
boost::asio::awaitable<qem_common::Result<bool>> test_nat_type_once();
// One reply: at most two reads of `ms` each (default 18000), one KeyExchange
// skipped; none on time-out, read error, unparsable bytes or a second KeyExchange.
boost::asio::awaitable<std::optional<qem_common::rendezvous::RendezvousMessage>>
read_rendezvous_reply(qem_common::stream::Stream& stream, std::optional<std::uint64_t> ms);

namespace test_hooks {
// Replaces the NAT thread's sleep between attempts (empty: the real sleep).
void set_nat_retry_sleep(std::function<void(std::chrono::seconds)> sleep);
// Replaces the bodies test_nat_type starts (empty: the real ones).
void set_probe_thread_bodies(std::function<void()> ipv6, std::function<void()> nat);
bool nat_test_running();
}  // namespace test_hooks

}  // namespace libzandorix::common
