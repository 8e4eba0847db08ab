#pragma once

// A TCP socket address: what the proxy connectors, the frame streams and the
// host-name lookups hand each other.

#include <boost/asio/ip/tcp.hpp>

namespace qem_common::net {

using SocketAddr = boost::asio::ip::tcp::endpoint;

}  // namespace qem_common::net
