#pragma once

// Small operations the rest of the service asks of the common module: which client
// this is, whether the network is direct, the key fingerprint text and the start
// of a rendezvous latency round.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace libzandorix::common {

// True unless the application name is exactly "Zandorix".
bool is_custom_client();

// False while proxy settings are in force; otherwise true unless "allow-websocket"
// is exactly "Y".
bool is_direct_network();

// The public key as lower-case hexadecimal in groups of four digits separated by
// single blanks ("" for no bytes).
std::string pk_to_fingerprint(std::span<const std::uint8_t> public_key);

// Starts one rendezvous latency round on a detached thread and returns at once.
// At most one round runs at a time: a request while one runs is skipped (debug
// line). A thread that cannot be started is logged and nothing runs.
void test_rendezvous_server();

namespace test_hooks {
// The round's body in place of the real one (empty restores it). Tests only.
void set_latency_round_body(std::function<void()> body);
// True while a round started by test_rendezvous_server runs.
bool latency_round_running();
// Makes the next thread start fail as if the system refused it. Tests only.
void fail_next_thread_start();
}  // namespace test_hooks

}  // namespace libzandorix::common
