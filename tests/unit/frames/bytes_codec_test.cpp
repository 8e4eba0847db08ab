/*
 * Exercises a codec that turns payloads into length-prefixed frames, and the growable buffer it
 * works on. A header is the payload length shifted left by two, with the header's size minus one
 * in the low two bits, stored little-endian in one to four bytes. Encoding appends to a
 * ByteBuffer. Decoding consumes from one and gives a frame, nothing yet, or an error. Between
 * calls the codec remembers whether it awaits a header or a payload of known length, so one codec
 * must see a stream's bytes in order. Results are compared with payloads rebuilt from a length and
 * a seed.
 */
#include "qem_common/bytes_codec.hpp"

#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qem_common::ErrorKind;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;
using qem_common::bytes_codec::DecodeState;

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Different seeds differ at
// every position, which exposes swapped or overwritten frames.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Returns the encoded bytes alone. It uses EXPECT because a failing ASSERT does a plain return,
// which does not compile in a function that returns a value.
Bytes encode(BytesCodec& codec, const Bytes& payload) {
  ByteBuffer out;
  auto r = codec.encode(payload, out);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return out.to_vector();
}

// Feeds `wire` to a fresh codec `chunk` bytes at a time and collects every frame.
std::vector<Bytes> decode_in_chunks(const Bytes& wire, std::size_t chunk) {
  BytesCodec codec;
  ByteBuffer buf(8192);
  std::vector<Bytes> frames;
  for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, wire.size() - pos);
    buf.append(std::span<const std::uint8_t>(wire.data() + pos, n));
    // One chunk may complete several frames, so decoding goes on until the codec reports that no
    // whole frame is left. An error ends the loop too.
    for (;;) {
      auto r = codec.decode(buf);
      EXPECT_TRUE(r.has_value());
      if (!r.has_value() || !r->has_value()) break;
      frames.push_back((*r)->to_vector());
    }
  }
  // The wire holds whole frames only, so neither stray bytes nor a header still waiting for its
  // payload may remain.
  EXPECT_TRUE(buf.empty());
  EXPECT_TRUE(codec.state().is_head());
  return frames;
}

// A payload length and the exact header bytes expected for it.
struct HeaderCase {
  std::size_t length;
  Bytes header;
};

// The writer picks the shortest header; each boundary on both sides.
TEST(FrameCodecTest, ShortestHeaderAtEveryBoundary) {
  // With two bits spent on the size, headers of one to four bytes carry 6, 14, 22 and 30 bits of
  // length. So 63 is 63 << 2 = 0xFC in one byte, while 64 needs two: 64 << 2 | 1 = 0x0101.
  // Likewise 100 gives 0x0191, stored as 91 01.
  const std::vector<HeaderCase> cases = {
      {0, {0x00}},
      {1, {0x04}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {100, {0x91, 0x01}},
      {0x3FFF, {0xFD, 0xFF}},
      {0x4000, {0x02, 0x00, 0x01}},
      {0x3FFFFF, {0xFE, 0xFF, 0xFF}},
      {0x400000, {0x03, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    BytesCodec codec;
    const Bytes payload = pattern(c.length);
    const Bytes wire = encode(codec, payload);
    // Fatal on purpose: the next line slices the header off and would run past the end of a wire
    // that is too short.
    ASSERT_EQ(wire.size(), c.header.size() + c.length);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + c.header.size()), c.header);
    EXPECT_EQ(qem_common::bytes_codec::header_length(c.length), c.header.size());

    // The braces matter: with parentheses this line would declare a function taking a parameter
    // named wire.
    ByteBuffer buf{std::span<const std::uint8_t>(wire)};
    auto frame = codec.decode(buf);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ((*frame)->to_vector(), payload);
    EXPECT_TRUE(buf.empty());
  }
  // 0x3FFFFFFF is the largest length that fits in 30 bits. Only header_length is asked, which
  // avoids building a payload of a gigabyte.
  EXPECT_EQ(qem_common::bytes_codec::header_length(0x3FFFFFFF), 4u);
}

// The largest frame: its header is read and the reader grows by at most 256 KiB
// instead of reserving the announced gigabyte.
TEST(FrameCodecTest, LargestHeaderAcceptedWithBoundedReservation) {
  BytesCodec codec;
  ByteBuffer buf(8192);
  const Bytes header = {0xFF, 0xFF, 0xFF, 0xFF};  // 0x3FFFFFFF << 2 | 3
  buf.append(header);
  auto r = codec.decode(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // The header has been consumed and its length lives on in the codec's state, so the next call
  // must not look for a header again.
  EXPECT_EQ(codec.state(), DecodeState::Data(0x3FFFFFFF));
  EXPECT_TRUE(buf.empty());
  EXPECT_GE(buf.free_capacity(), qem_common::bytes_codec::kMaxReserveBytes);
  EXPECT_LE(buf.capacity(), 8192 + qem_common::bytes_codec::kMaxReserveBytes);

  // More bytes arriving do not make the codec reserve again.
  const std::size_t cap = buf.capacity();
  // The 1000 bytes fit into the room already reserved, so neither the append nor the decode has
  // cause to grow the buffer.
  buf.append(pattern(1000));
  ASSERT_TRUE(codec.decode(buf).has_value());
  EXPECT_EQ(buf.capacity(), cap);
}

TEST(FrameCodecTest, PayloadOverLimitIsOverflowAndAppendsNothing) {
  // Untouched anonymous memory: the length is refused before a byte is read.
  const std::size_t n = 0x40000000;
  // Mapping the pages without touching them costs almost no memory, so a payload one byte over the
  // limit can be offered cheaply. 0x40000000 << 2 no longer fits in 32 bits.
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  BytesCodec codec;
  ByteBuffer out;
  // A byte already in the output shows that a refused payload adds nothing, not even a header.
  out.append(Bytes{0xAA});
  auto r = codec.encode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n), out);
  // Unmapped before the checks, since a failing ASSERT would leave the test with the mapping still
  // in place.
  munmap(p, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(out.to_vector(), Bytes{0xAA});
}

TEST(FrameCodecTest, EmptyPayloadIsOneZeroByte) {
  BytesCodec codec;
  EXPECT_EQ(encode(codec, {}), Bytes{0x00});
  // 00 is a complete frame with no payload. 04 is 1 << 2, a one-byte header announcing one byte,
  // and 09 is that byte.
  ByteBuffer buf(Bytes{0x00, 0x04, 0x09});
  auto first = codec.decode(buf);
  // The outer value says that decoding did not fail, the inner one that a frame is there. An empty
  // frame must count as a frame and not as "nothing yet".
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->empty());
  auto second = codec.decode(buf);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->to_vector(), Bytes{0x09});
}

// Several frames with every header length, cut at every possible place: the frames
// come out whole, in order, one per call, however the bytes arrive.
TEST(FrameCodecTest, SplitAndMergedReadsGiveTheSameFrames) {
  // The lengths sit on both sides of the header boundaries, and an empty frame stands between
  // large ones. The seeds differ, so frames in the wrong order would not compare equal.
  const std::vector<Bytes> payloads = {pattern(0), pattern(1, 3), pattern(63, 5), pattern(64, 9),
                                       pattern(0x3FFF, 11), pattern(0x4000, 13), pattern(0),
                                       pattern(70000, 17)};
  Bytes wire;
  BytesCodec writer;
  for (const auto& p : payloads) {
    Bytes f = encode(writer, p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // A chunk of 1 cuts inside each longer header. The wire is 102909 bytes long, so the first chunk
  // of 65537 brings seven whole frames and part of the eighth, and the last size delivers
  // everything at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{4096}, std::size_t{65537}, wire.size()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decode_in_chunks(wire, chunk), payloads);
  }
}

TEST(FrameCodecTest, PartialHeaderConsumesNothing) {
  BytesCodec codec;
  const Bytes wire = encode(codec, pattern(100));  // 91 01 + 100 bytes
  ByteBuffer buf;
  // The low bits of 0x91 are 01, which announces a two-byte header, and only one byte is there. It
  // must stay in the buffer, because the header is read again from its start on the next call.
  buf.append(std::span<const std::uint8_t>(wire.data(), 1));
  auto r = codec.decode(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf.size(), 1u);
  EXPECT_TRUE(codec.state().is_head());

  // The second header byte arrives: the header is taken, the payload awaited.
  buf.append(std::span<const std::uint8_t>(wire.data() + 1, 1));
  r = codec.decode(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(codec.state(), DecodeState::Data(100));

  buf.append(std::span<const std::uint8_t>(wire.data() + 2, wire.size() - 2));
  r = codec.decode(buf);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->to_vector(), pattern(100));
}

TEST(FrameCodecTest, LengthAboveLimitIsTooBigPacketAndLeavesBuffer) {
  struct Case {
    std::size_t limit;
    std::size_t length;
    bool accepted;
  };
  // The limit is inclusive: with 10, a payload of 10 passes and one of 11 fails. A limit of 0
  // still lets empty frames through.
  const std::vector<Case> cases = {{10, 10, true}, {10, 11, false}, {0, 0, true}, {0, 1, false},
                                   {64, 65, false}, {0x4000, 0x4000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.length);
    BytesCodec writer;
    const Bytes wire = encode(writer, pattern(c.length));
    BytesCodec codec;
    // Set on the reading codec only, so the separate writer can still produce the frames that are
    // to be refused.
    codec.set_max_packet_length(c.limit);
    ByteBuffer buf{std::span<const std::uint8_t>(wire)};
    auto r = codec.decode(buf);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ((*r)->size(), c.length);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, "Too big packet");
      // The length is checked before the header is consumed, so after the error the buffer still
      // holds the whole wire and the codec still awaits a header.
      EXPECT_EQ(buf.to_vector(), wire);
      EXPECT_TRUE(codec.state().is_head());
    }
  }
}

TEST(FrameCodecTest, LongerHeaderThanNeededStillDecodes) {
  // The low two bits alone decide how many header bytes are taken, not the size of the length.
  // 0x15 is 5 << 2 | 1, so the 00 after it belongs to the header and the payload starts at the
  // third byte.
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {{0x15, 0x00, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},            // 5 << 2 | 1
      {{0x16, 0x00, 0x00, 9, 8, 7, 6, 5}, {9, 8, 7, 6, 5}},      // 5 << 2 | 2
      {{0x03, 0x00, 0x00, 0x00}, {}},                            // 0 in four bytes
      {{0x05, 0x00, 0x42}, {0x42}},                              // 1 in two bytes
  };
  for (const auto& [wire, payload] : cases) {
    BytesCodec codec;
    ByteBuffer buf{std::span<const std::uint8_t>(wire)};
    auto r = codec.decode(buf);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->to_vector(), payload);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(FrameCodecTest, RawModePassesBytesThrough) {
  BytesCodec codec;
  codec.set_raw(true);
  ByteBuffer out;
  ASSERT_TRUE(codec.encode(Bytes{1, 2, 3}, out).has_value());
  // In raw mode an empty payload leaves no trace, whereas a framed one would write a zero byte.
  ASSERT_TRUE(codec.encode(Bytes{}, out).has_value());
  ASSERT_TRUE(codec.encode(Bytes{4}, out).has_value());
  EXPECT_EQ(out.to_vector(), (Bytes{1, 2, 3, 4}));

  // No boundaries are written in raw mode, so the three writes come back as one piece.
  auto r = codec.decode(out);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->to_vector(), (Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(out.empty());
  // With nothing buffered, raw mode reports that no frame is ready and does not hand out an empty
  // one.
  r = codec.decode(out);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

// A large frame is handed out in the storage it was read into, not copied; the
// bytes behind it stay readable in the buffer.
TEST(ByteBufferTest, LargeFrameTakesStorageAndKeepsTheRest) {
  BytesCodec codec;
  ByteBuffer buf;
  ASSERT_TRUE(codec.encode(pattern(65536), buf).has_value());
  ASSERT_TRUE(codec.encode(pattern(5, 77), buf).has_value());
  // A payload of 65536 bytes has a three-byte header, so it starts at offset 3. The address is
  // taken before decoding and later only compared: equality proves that the bytes did not move.
  const std::uint8_t* payload_at = buf.data() + 3;
  auto big = codec.decode(buf);
  ASSERT_TRUE(big.has_value() && big->has_value());
  EXPECT_EQ((*big)->data(), payload_at);
  EXPECT_EQ((*big)->to_vector(), pattern(65536));
  auto small = codec.decode(buf);
  ASSERT_TRUE(small.has_value() && small->has_value());
  EXPECT_EQ((*small)->to_vector(), pattern(5, 77));
  EXPECT_TRUE(buf.empty());

  // A large frame that is all the buffer holds leaves it empty and able to take the
  // next frame, which arrives a piece at a time.
  ByteBuffer wire;
  ASSERT_TRUE(codec.encode(pattern(65536, 3), wire).has_value());
  ASSERT_TRUE(codec.encode(pattern(70000, 9), wire).has_value());
  const std::size_t first = 65536 + 3;
  buf.append(wire.span().first(first));
  auto whole = codec.decode(buf);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->to_vector(), pattern(65536, 3));
  EXPECT_TRUE(buf.empty());
  for (std::size_t at = first; at < wire.size(); at += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, wire.size() - at);
    // The order is fixed: reserve may move the storage, so spare is asked for afterwards, and the
    // bytes written there count as content only after commit.
    buf.reserve(n);
    std::memcpy(buf.spare().data(), wire.data() + at, n);
    buf.commit(n);
    auto next = codec.decode(buf);
    ASSERT_TRUE(next.has_value());
    // The second frame ends exactly where the wire ends. Its 70003 bytes arrive in 18 pieces, and
    // only the last of them may yield the frame.
    if (at + n < wire.size()) {
      EXPECT_FALSE(next->has_value());
    } else {
      ASSERT_TRUE(next->has_value());
      EXPECT_EQ((*next)->to_vector(), pattern(70000, 9));
    }
  }
  EXPECT_EQ((*whole)->to_vector(), pattern(65536, 3));  // untouched by the reuse
}

TEST(ByteBufferTest, ReserveSpareCommitAndConsumeKeepBytes) {
  // A fixed seed makes each run take the same 2000 steps, so a failure can be repeated.
  std::mt19937 rng(7);
  ByteBuffer buf(16);
  // A plain vector gets the same appends and removals and says what the buffer must hold after
  // each step.
  Bytes model;
  std::size_t peak = 0;
  for (int step = 0; step < 2000; ++step) {
    const std::size_t add = rng() % 300;
    // Taken before the bytes are added, so it covers what the buffer is about to hold at its
    // fullest. The capacity bound below is measured against it.
    peak = std::max(peak, model.size() + add);
    buf.reserve(add);
    ASSERT_GE(buf.free_capacity(), add);
    auto room = buf.spare();
    for (std::size_t i = 0; i < add; ++i) room[i] = static_cast<std::uint8_t>(rng());
    model.insert(model.end(), room.begin(), room.begin() + add);
    buf.commit(add);
    // The + 1 allows dropping everything and keeps the divisor above zero when the model is empty.
    const std::size_t drop = rng() % (model.size() + 1);
    buf.consume(drop);
    model.erase(model.begin(), model.begin() + drop);
    ASSERT_EQ(buf.to_vector(), model);
    // Bounded: never more than twice the most bytes ever asked to hold.
    ASSERT_LE(buf.capacity(), 2 * peak + 64);
  }
}

// Large frames that leave one after another hand their storage on to the frames
// read after them: a frame still held, or dropped and then followed by another, is
// never overwritten by the reads that come later.
TEST(ByteBufferTest, StorageOfDroppedFramesIsReusedWithoutTouchingLiveOnes) {
  struct Case {
    std::size_t size;
    bool keep_every_other;
  };
  // Pieces are at most 100000 bytes, so a frame of 65536 arrives in one go, while one of 300000
  // needs four pieces and has to survive growth of the buffer.
  for (const Case c : {Case{65536, false}, Case{65536, true}, Case{300000, true}, Case{20000, false}}) {
    SCOPED_TRACE(c.size);
    BytesCodec codec;
    // One buffer serves all twelve frames of a case; with a fresh one for each frame there would
    // be no storage to hand on.
    ByteBuffer buf(8192);
    std::vector<std::pair<ByteBuffer, std::uint8_t>> kept;
    for (std::uint8_t seed = 1; seed <= 12; ++seed) {
      ByteBuffer wire;
      ASSERT_TRUE(codec.encode(pattern(c.size, seed), wire).has_value());
      for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = std::min<std::size_t>(wire.size() - at, 100000);
        buf.reserve(n);
        std::memcpy(buf.spare().data(), wire.data() + at, n);
        buf.commit(n);
        // Advanced before decoding, so that the continue below goes on to the next piece instead
        // of sending the same one again.
        at += n;
        auto frame = codec.decode(buf);
        ASSERT_TRUE(frame.has_value());
        if (!frame->has_value()) continue;
        ASSERT_EQ((*frame)->to_vector(), pattern(c.size, seed));
        // Frames with even seeds are moved out and stay alive, while the others are dropped at the
        // end of the pass. Held and released storage thus alternate, and the stored seed lets the
        // expected bytes be rebuilt.
        if (c.keep_every_other && seed % 2 == 0) kept.emplace_back(std::move(**frame), seed);
      }
      // All held frames are compared again after each new one, so an overwrite shows up right
      // after the frame that caused it.
      for (const auto& [frame, s] : kept) ASSERT_EQ(frame.to_vector(), pattern(c.size, s));
    }
    EXPECT_TRUE(buf.empty());
  }
}

}  // namespace
