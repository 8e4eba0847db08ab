#include "qem_common/webrtc/webrtc_stream.hpp"

namespace qem_common::webrtc {

struct WebRTCStream::Impl {
  bool secured = false;
};

WebRTCStream::WebRTCStream() : impl_(std::make_unique<Impl>()) {}
WebRTCStream::WebRTCStream(WebRTCStream&&) noexcept = default;
WebRTCStream& WebRTCStream::operator=(WebRTCStream&&) noexcept = default;
WebRTCStream::~WebRTCStream() = default;

boost::asio::awaitable<Result<void>> WebRTCStream::send(SharedBytes) {
  co_return make_error(ErrorKind::Other, kNotConnected);
}

boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> WebRTCStream::next() {
  co_return make_error(ErrorKind::Other, kNotConnected);
}

boost::asio::awaitable<Result<std::optional<bytes_codec::ByteBuffer>>> WebRTCStream::next_until(
    std::chrono::steady_clock::time_point) {
  co_return make_error(ErrorKind::Other, kNotConnected);
}

void WebRTCStream::set_secured(bool secured) { impl_->secured = secured; }
bool WebRTCStream::secured() const { return impl_->secured; }

}  // namespace qem_common::webrtc
