#pragma once

// Shared by the handler's translation units: the reply step and the handlers of
// each variant group.

#include <source_location>

#include <boost/asio/awaitable.hpp>

#include "libzandorix/ipc/connection.hpp"
#include "libzandorix/ipc/data.hpp"

namespace libzandorix::ipc::detail {

// One awaited send; a failure is one debug line naming the error and this call's
// site, and the caller carries on.
boost::asio::awaitable<void> reply(Connection& conn, const Data& message,
                                   std::source_location site = std::source_location::current());

// The configuration group; true when `data` belonged to it (and was handled).
boost::asio::awaitable<bool> handle_config_group(Data& data, Connection& conn);

// The hardware-codec record, as far as the codec library provides it.
std::optional<std::string> hwcodec_config_json();
void hwcodec_set_config(const std::string& json);
void hwcodec_start_check();

}  // namespace libzandorix::ipc::detail
