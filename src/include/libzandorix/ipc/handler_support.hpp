#pragma once

// Small operations the IPC handler answers from: the launch flags of the process,
// the custom-client and direct-network tests, the key fingerprint text and the
// start of a rendezvous latency round.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace libzandorix {

// True when the first argument after the program path is exactly "--server".
bool is_server_process();
// True when there is no first argument, or it does not begin with "--".
bool is_plain_launch();

// The two rules on an argument vector (program path first).
bool is_server_process_args(std::span<const std::string> args);
bool is_plain_launch_args(std::span<const std::string> args);

namespace test_hooks {
// Replaces the flags computed from the command line; nothing restores the real
// ones. Tests only.
void set_launch_flags(bool server_process, bool plain_launch);
}  // namespace test_hooks

}  // namespace libzandorix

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

namespace libzandorix::ui_interface {

// A local option as the user interface sees it: "lang" stored as "pt" or "br" reads
// "pt-br"; "enable-webrtc", "enable-udp-punch" and "enable-ipv6-punch" unset read
// "N" unless the rendezvous server is the public one; else the stored value.
std::string get_local_option(std::string_view key);

}  // namespace libzandorix::ui_interface
