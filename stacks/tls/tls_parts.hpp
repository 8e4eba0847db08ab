#pragma once

// The module's functions behind the TLS table (tls/tls_stack.hpp), each in the
// file of its area; tls/tls_stack.cpp puts them into the table.

#include "qem_common/proxy/proxy.hpp"
#include "tls/tls_stack.hpp"

namespace qem_common::websocket::detail {

boost::asio::awaitable<TryOutcome> open_connection(Target target,
                                                   std::optional<tls::ClientConfig> config,
                                                   bool verify);

}  // namespace qem_common::websocket::detail

namespace qem_common::proxy::detail {

boost::asio::awaitable<ProxyResult<tcp::DuplexStreamPtr>> builtin_tls_attempt(
    boost::asio::ip::tcp::socket socket, const Proxy& proxy, const TargetAddr& target,
    bool accept_invalid);
boost::asio::awaitable<ProxyResult<tcp::DuplexStreamPtr>> platform_tls_attempt(
    boost::asio::ip::tcp::socket socket, const Proxy& proxy, const TargetAddr& target,
    bool accept_invalid);

}  // namespace qem_common::proxy::detail
