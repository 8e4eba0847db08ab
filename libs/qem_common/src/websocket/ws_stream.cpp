#include "qem_common/websocket/ws_stream.hpp"

namespace qem_common::websocket {

struct WsStream::Impl {
  std::optional<tcp::SealState> seal;
  boost::asio::ip::tcp::endpoint remote;
};

WsStream::WsStream() : impl_(std::make_unique<Impl>()) {}
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;
WsStream::~WsStream() = default;

boost::asio::awaitable<Result<void>> WsStream::send(std::span<const std::uint8_t>) {
  co_return make_error(ErrorKind::Other, kNotConnected);
}

boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> WsStream::next() {
  co_return make_error(ErrorKind::Other, kNotConnected);
}

boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> WsStream::next_until(
    std::chrono::steady_clock::time_point) {
  co_return make_error(ErrorKind::Other, kNotConnected);
}

void WsStream::set_seal_state(std::optional<tcp::SealState> state) { impl_->seal = std::move(state); }
const std::optional<tcp::SealState>& WsStream::seal_state() const { return impl_->seal; }
boost::asio::ip::tcp::endpoint WsStream::remote_addr() const { return impl_->remote; }

}  // namespace qem_common::websocket
