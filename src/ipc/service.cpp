/*
 * Ends a connection by closing its socket at once, without reading a message or using the postfix.
 */
#include "libzandorix/ipc/service.hpp"

namespace libzandorix::ipc {

boost::asio::awaitable<void> serve_socket(boost::asio::local::stream_protocol::socket socket,
                                          std::string postfix) {
  (void)postfix;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return;
}

}  // namespace libzandorix::ipc
