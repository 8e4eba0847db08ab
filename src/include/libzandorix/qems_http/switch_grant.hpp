#pragma once

// The pieces of the switch-grant registration that tests reach directly. The
// task itself (register_switch_grant, spawn_register_switch_grant) is declared in
// sync.hpp. Log target: libzandorix::qems_http::sync.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace libzandorix::qems_http::sync {

// Base64 of SHA-256("switch-grant-verifier" 0x00 Base64(SHA-256(code))): what the
// API server learns instead of the code (44 characters).
std::string switch_code_verifier(std::string_view code);

namespace detail {

// What the API server's reply says. `server_time` only for a rejection that names
// a usable time.
struct SwitchGrantReply {
  enum class Kind { Accepted, RejectedWithTime, Rejected, NoAccepted } kind;
  std::int64_t server_time = 0;
};

// The reply text as the server's verdict, or the parser's message when it is not
// JSON. "accepted" must be a JSON boolean and "server_time" a JSON integer within
// a signed 64-bit value: a string, a fraction or a larger number does not count.
// A repeated key counts with its last value.
std::variant<SwitchGrantReply, std::string> read_switch_grant_reply(std::string_view text);

// The registration against the base address `api_base` (as get_api_server gives
// it): nothing happens for an empty or public one. register_switch_grant calls
// this with the address of the option snapshot.
boost::asio::awaitable<void> register_switch_grant_at(std::string api_base, std::string code);

}  // namespace detail

}  // namespace libzandorix::qems_http::sync
