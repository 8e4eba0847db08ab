/*
 * Gathers the fragments of a message in blocks and hands it out as one buffer. A message that fits
 * one block is moved out without a copy.
 */
#include "webrtc/reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace qem_common::webrtc::detail {

using bytes_codec::ByteBuffer;

void Reassembly::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A payload may straddle blocks: with 10 bytes free and 25 to add, 10 fill the last block and
    // 15 go to a new one.
    if (blocks_.empty() || blocks_.back().free_capacity() == 0)
      blocks_.emplace_back(blocks_.empty() ? kFirstBlock : kBlock);
    ByteBuffer& block = blocks_.back();
    const std::size_t n = std::min(bytes.size(), block.free_capacity());
    std::memcpy(block.spare().data(), bytes.data(), n);
    block.commit(n);
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

ByteBuffer Reassembly::take() {
  ByteBuffer message;
  if (blocks_.size() == 1) {
    message = std::move(blocks_.front());
  } else if (!blocks_.empty()) {
    message = ByteBuffer(size_);
    for (ByteBuffer& block : blocks_) {
      message.append(block.span());
      block = ByteBuffer();
    }
  }
  clear();
  return message;
}

void Reassembly::clear() {
  blocks_.clear();
  size_ = 0;
}

}  // namespace qem_common::webrtc::detail
