#pragma once

// The frame codec of the IPC channel and the rendezvous streams, and the growable
// byte buffer it works on.
//
// A frame is a one- to four-byte little-endian header followed by the payload. The
// header's low two bits hold the header length less one; the bits above hold the
// payload length, so a frame carries at most 0x3FFFFFFF bytes.
//
// Threading: a codec and its buffers belong to the one stream that owns them and are
// used by one task at a time; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qem_common/error.hpp"

namespace qem_common::bytes_codec {

// A growable byte buffer with cheap removal at the front: the readable bytes are
// [data(), data() + size()), and free room beyond them can be filled in place
// (`spare()` then `commit()`), so a socket reads straight into it.
//
// Decoded frames are handed out as ByteBuffers too: a large frame takes over the
// storage it was read into instead of being copied.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity);
  // Copies the bytes.
  explicit ByteBuffer(std::span<const std::uint8_t> bytes);
  explicit ByteBuffer(std::string_view bytes);

  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  std::uint8_t* data() { return storage_.get() + begin_; }
  const std::uint8_t* data() const { return storage_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  // Readable bytes plus the free room behind them.
  std::size_t capacity() const { return capacity_ - begin_; }
  // Room behind the readable bytes that can be filled without growing.
  std::size_t free_capacity() const { return capacity_ - end_; }

  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::span<std::uint8_t> span() { return {data(), size()}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  std::vector<std::uint8_t> to_vector() const { return {data(), data() + size()}; }

  // Ensures free_capacity() >= additional: first by moving the readable bytes to the
  // front of the storage, else by growing it (to at least twice the readable bytes,
  // so filling the buffer byte-range by byte-range stays linear).
  void reserve(std::size_t additional);

  // The free room behind the readable bytes, and the step that makes `n` bytes
  // written there readable (n <= free_capacity()).
  std::span<std::uint8_t> spare() { return {storage_.get() + end_, capacity_ - end_}; }
  void commit(std::size_t n) { end_ += n; }

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);
  void push_back(std::uint8_t byte);

  // Drops the first `n` readable bytes (n <= size()).
  void consume(std::size_t n);
  // Keeps the first `n` readable bytes and drops the rest (n <= size()).
  void truncate(std::size_t n) { end_ = begin_ + n; }
  void clear() { begin_ = end_ = 0; }

  // Removes the first `n` readable bytes and returns them as their own buffer
  // (n <= size()). Whichever side is smaller is copied.
  ByteBuffer split_to(std::size_t n);

  bool operator==(std::span<const std::uint8_t> other) const;

 private:
  // Gives the storage up (to the calling thread's spare block, see the .cpp).
  void release_storage() noexcept;

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Where the decoder stands: waiting for a header, or for the rest of a payload of a
// known length.
class DecodeState {
 public:
  static DecodeState Head() { return DecodeState(); }
  static DecodeState Data(std::size_t length) { return DecodeState(length); }

  bool is_head() const { return !length_.has_value(); }
  // The payload length still expected; only meaningful in the Data state.
  std::size_t data_length() const { return length_.value_or(0); }
  bool operator==(const DecodeState&) const = default;

 private:
  DecodeState() = default;
  explicit DecodeState(std::size_t length) : length_(length) {}
  std::optional<std::size_t> length_;
};

// Longest payload a frame header can carry.
inline constexpr std::size_t kMaxFrameLength = 0x3FFFFFFF;
// Most the read buffer grows by when a header announces a payload, so a peer that
// announces a long frame cannot make the reader reserve it before sending it.
inline constexpr std::size_t kMaxReserveBytes = 0x40000;  // 256 KiB

inline constexpr const char* kOverflow = "Overflow";
inline constexpr const char* kTooBigPacket = "Too big packet";

class BytesCodec {
 public:
  // Waiting for a header, no limit on the payload length, framing on.
  BytesCodec() = default;

  // Takes at most one frame off the front of `src`. Gives the frame, nothing while
  // the header or the payload is incomplete (what was consumed stays consumed; the
  // state remembers it), or "Too big packet" (invalid data) when the header
  // announces more than max_packet_length(), leaving `src` and the state as they
  // were.
  Result<std::optional<ByteBuffer>> decode(ByteBuffer& src);

  // Appends one frame holding `payload` to `dst`, or fails with "Overflow" (invalid
  // input) for a payload over kMaxFrameLength, appending nothing.
  Result<void> encode(std::span<const std::uint8_t> payload, ByteBuffer& dst);

  const DecodeState& state() const { return state_; }
  std::size_t max_packet_length() const { return max_packet_length_; }
  bool raw() const { return raw_; }
  void set_max_packet_length(std::size_t n) { max_packet_length_ = n; }
  // With raw set, the codec frames nothing: bytes pass through unchanged both ways.
  void set_raw(bool raw) { raw_ = raw; }

 private:
  DecodeState state_ = DecodeState::Head();
  std::size_t max_packet_length_ = std::numeric_limits<std::size_t>::max();
  bool raw_ = false;
};

// Bytes of the shortest header for a payload of `n` bytes (n <= kMaxFrameLength).
std::size_t header_length(std::size_t n);

}  // namespace qem_common::bytes_codec
