#pragma once

// The fragments of the message being received. They are kept in blocks that
// never move once filled, so a message in progress costs its own size and the
// unfilled rest of one block: a buffer grown by doubling would hold both the old
// and the new copy at each step, twice the message near the size limit. Only a
// finished message of several blocks is put together, each block freed as soon
// as it is copied.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qem_common/bytes_codec.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"

namespace qem_common::webrtc::detail {

class Reassembly {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> bytes);
  // The whole message; the reassembly is left empty.
  bytes_codec::ByteBuffer take();
  // Drops the bytes and gives their memory back.
  void clear();

 private:
  // The first block takes a message of two fragments, the usual kind, whole.
  // Every later one is as large as the allocator always maps on its own
  // (glibc's largest mapping threshold), so that a freed block goes straight
  // back to the system instead of staying in the heap beside the message put
  // together from it; its pages are taken only as they are filled.
  static constexpr std::size_t kFirstBlock = 2 * kFragmentPayload;
  static constexpr std::size_t kBlock = 32u << 20;

  std::vector<bytes_codec::ByteBuffer> blocks_;
  std::size_t size_ = 0;
};

}  // namespace qem_common::webrtc::detail
