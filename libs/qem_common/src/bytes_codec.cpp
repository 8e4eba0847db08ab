#include "qem_common/bytes_codec.hpp"

#include <algorithm>
#include <cstring>

namespace qem_common::bytes_codec {

namespace {

// Fresh storage left behind when a large frame takes the old storage with it.
constexpr std::size_t kSplitRemainderCapacity = 8192;  // bytes
// Frames below this are copied out rather than taking the storage: a small copy is
// cheaper than a fresh allocation for the remainder.
constexpr std::size_t kSplitStealMinimum = 4096;  // bytes
constexpr std::size_t kMinGrowth = 64;  // bytes

// A frame that takes its read buffer's storage leaves the buffer needing a block
// as large for the next frame, and the frame's own block is freed soon after. Each
// thread keeps the last such block it freed and hands it to the next allocation it
// fits, so a stream of large frames does not take a fresh block (and, past the
// allocator's trim threshold, fresh pages) for each one. Blocks outside these sizes
// go to the allocator as before; a thread holds one spare at most.
constexpr std::size_t kSpareMinBytes = 16 * 1024;
constexpr std::size_t kSpareMaxBytes = 4 * 1024 * 1024;
// A spare serves a request it exceeds by a quarter at most, so a buffer never sits
// on much more than it asked for.
constexpr std::size_t kSpareSlack = 4;

struct SpareBlock {
  std::unique_ptr<std::uint8_t[]> block;
  std::size_t size = 0;
};

SpareBlock& spare_block() {
  thread_local SpareBlock spare;
  return spare;
}

std::unique_ptr<std::uint8_t[]> allocate(std::size_t n) {
  return n == 0 ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(n);
}

// Storage of at least `n` bytes for a buffer that grows; `n` becomes its actual size.
std::unique_ptr<std::uint8_t[]> allocate_at_least(std::size_t& n) {
  if (n >= kSpareMinBytes / 2) {
    SpareBlock& spare = spare_block();
    if (spare.block && spare.size >= n && spare.size - n <= n / kSpareSlack) {
      n = std::exchange(spare.size, 0);
      return std::move(spare.block);
    }
  }
  return allocate(n);
}

void recycle(std::unique_ptr<std::uint8_t[]> block, std::size_t size) noexcept {
  if (!block || size < kSpareMinBytes || size > kSpareMaxBytes) return;
  SpareBlock& spare = spare_block();
  spare.block = std::move(block);  // an older spare goes back to the allocator
  spare.size = size;
}

}  // namespace

ByteBuffer::ByteBuffer(std::size_t capacity)
    : storage_(allocate(capacity)), capacity_(capacity) {}

ByteBuffer::~ByteBuffer() { release_storage(); }

void ByteBuffer::release_storage() noexcept {
  recycle(std::move(storage_), capacity_);
  capacity_ = begin_ = end_ = 0;
}

ByteBuffer::ByteBuffer(std::span<const std::uint8_t> bytes) : ByteBuffer(bytes.size()) {
  append(bytes);
}

ByteBuffer::ByteBuffer(std::string_view bytes) : ByteBuffer(bytes.size()) { append(bytes); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release_storage();
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t additional) {
  if (free_capacity() >= additional) return;
  const std::size_t len = size();
  // Moving the readable bytes to the front costs at most what was consumed before
  // them, so repeated reclaiming stays linear overall.
  if (capacity_ - len >= additional && len <= begin_) {
    if (len > 0) std::memmove(storage_.get(), data(), len);
    begin_ = 0;
    end_ = len;
    return;
  }
  std::size_t wanted = std::max({len + additional, 2 * len, kMinGrowth});
  auto fresh = allocate_at_least(wanted);
  if (len > 0) std::memcpy(fresh.get(), data(), len);
  recycle(std::exchange(storage_, std::move(fresh)), capacity_);
  capacity_ = wanted;
  begin_ = 0;
  end_ = len;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void ByteBuffer::append(std::string_view bytes) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size()));
}

void ByteBuffer::push_back(std::uint8_t byte) {
  reserve(1);
  storage_[end_++] = byte;
}

void ByteBuffer::consume(std::size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

ByteBuffer ByteBuffer::split_to(std::size_t n) {
  n = std::min(n, size());
  const std::size_t rest = size() - n;
  if (n < kSplitStealMinimum || n <= rest) {
    ByteBuffer front(std::span<const std::uint8_t>(data(), n));
    consume(n);
    return front;
  }
  // The front is the larger side: it keeps the storage and the few bytes behind it
  // move to fresh storage.
  ByteBuffer remainder(std::max(rest, kSplitRemainderCapacity));
  remainder.append(std::span<const std::uint8_t>(data() + n, rest));
  end_ = begin_ + n;
  ByteBuffer front(std::move(*this));
  *this = std::move(remainder);
  return front;
}

bool ByteBuffer::operator==(std::span<const std::uint8_t> other) const {
  return size() == other.size() && (size() == 0 || std::memcmp(data(), other.data(), size()) == 0);
}

std::size_t header_length(std::size_t n) {
  if (n <= 0x3F) return 1;
  if (n <= 0x3FFF) return 2;
  if (n <= 0x3FFFFF) return 3;
  return 4;
}

Result<std::optional<ByteBuffer>> BytesCodec::decode(ByteBuffer& src) {
  if (raw_) {
    if (src.empty()) return std::optional<ByteBuffer>();
    return std::optional<ByteBuffer>(src.split_to(src.size()));
  }
  if (state_.is_head()) {
    if (src.empty()) return std::optional<ByteBuffer>();
    const std::uint8_t* p = src.data();
    const std::size_t head = (p[0] & 3u) + 1;
    if (src.size() < head) return std::optional<ByteBuffer>();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < head; ++i) value |= std::uint32_t{p[i]} << (8 * i);
    const std::size_t n = value >> 2;
    if (n > max_packet_length_) return make_error(ErrorKind::InvalidData, kTooBigPacket);
    src.consume(head);
    const std::size_t missing = n > src.size() ? n - src.size() : 0;
    const std::size_t grow = std::min(missing, kMaxReserveBytes);
    if (src.free_capacity() < grow) src.reserve(grow);
    state_ = DecodeState::Data(n);
  }
  const std::size_t n = state_.data_length();
  if (src.size() < n) return std::optional<ByteBuffer>();
  state_ = DecodeState::Head();
  return std::optional<ByteBuffer>(src.split_to(n));
}

Result<void> BytesCodec::encode(std::span<const std::uint8_t> payload, ByteBuffer& dst) {
  const std::size_t n = payload.size();
  if (raw_) {
    dst.reserve(n);
    dst.append(payload);
    return {};
  }
  if (n > kMaxFrameLength) return make_error(ErrorKind::InvalidInput, kOverflow);
  const std::size_t head = header_length(n);
  const std::uint32_t value = static_cast<std::uint32_t>(n << 2) | static_cast<std::uint32_t>(head - 1);
  dst.reserve(head + n);
  std::uint8_t header[4];
  for (std::size_t i = 0; i < head; ++i) header[i] = static_cast<std::uint8_t>(value >> (8 * i));
  dst.append(std::span<const std::uint8_t>(header, head));
  dst.append(payload);
  return {};
}

}  // namespace qem_common::bytes_codec
