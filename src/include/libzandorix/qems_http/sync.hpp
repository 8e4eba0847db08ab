#pragma once

// What the IPC handler uses of the API-server synchronisation: its flag and the
// switch-grant registration. The registration itself is not built yet: it logs at
// debug level what it would register.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace libzandorix::qems_http::sync {

// The API-server synchronisation flag (nothing in this process sets it).
bool server_flag();

// Registers the switch grant `uuid` with the API server; the outcome is only logged.
boost::asio::awaitable<void> register_switch_grant(std::string uuid);

// Starts register_switch_grant as a detached task on `executor` (the IPC runtime)
// and returns at once.
void spawn_register_switch_grant(const boost::asio::any_io_executor& executor, std::string uuid);

}  // namespace libzandorix::qems_http::sync
