#pragma once

// The rendezvous latency round: every configured server is connected at once, each
// latency goes to the configuration store (which moves the preferred server to the
// fastest), and the table is emptied when the round ends.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace libzandorix::common {

// The rendezvous port a server address without one is connected on.
inline constexpr std::int32_t kRendezvousPort = 21116;
// Time allowed for one server's connect, in milliseconds.
inline constexpr std::uint64_t kLatencyConnectTimeoutMs = 18000;

// The address with `port` added when it has none: a bare IPv6 address gets brackets,
// a bracketed one with a port and any other text holding ":" stay as they are.
std::string host_with_default_port(std::string_view address, std::int32_t port);

// The body of the round's thread: its own single-threaded runtime, one round on it.
void test_rendezvous_server_thread_body();

// One round, on a single-threaded executor (the measurements share it).
boost::asio::awaitable<void> test_rendezvous_servers();

// Connects to one server, closes at once, and records its latency in microseconds
// (-1 when no connection was made) under the text exactly as configured.
boost::asio::awaitable<void> measure_server_latency(std::string server);

}  // namespace libzandorix::common
