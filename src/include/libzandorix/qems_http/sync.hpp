#pragma once

// What the IPC handler uses of the API-server synchronisation: its flag and the
// switch-grant registration (src/common/switch_grant.cpp).

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace libzandorix::qems_http::sync {

// The API-server synchronisation flag (nothing in this process sets it).
bool server_flag();

// Registers the switch grant `uuid` with the API server named by the option
// snapshot (nothing for none or the public service); the outcome is only logged.
boost::asio::awaitable<void> register_switch_grant(std::string uuid);

// Starts register_switch_grant as a detached task on `executor` (the IPC runtime)
// and returns at once.
void spawn_register_switch_grant(const boost::asio::any_io_executor& executor, std::string uuid);

}  // namespace libzandorix::qems_http::sync
