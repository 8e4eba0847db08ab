// The frame codec: decoding a byte stream handed over in arbitrary pieces gives
// the same frames (and the same refusal) as decoding it in one pass, and encoding
// the frames again and decoding that gives them back. A refused header (over the
// length limit) consumes nothing.
//
// Input: one byte that seeds the piece sizes and one that picks the length limit,
// then the stream.
#include <optional>
#include <vector>

#include "fuzz_check.hpp"
#include "qem_common/bytes_codec.hpp"

namespace {

using qem_common::bytes_codec::ByteBuffer;
using qem_common::bytes_codec::BytesCodec;

struct Outcome {
  std::vector<std::vector<std::uint8_t>> frames;
  bool refused = false;
  bool operator==(const Outcome&) const = default;
};

// Decodes everything `src` holds now; false once the codec refused. A refusal
// leaves the buffer and the decoder state as they were.
bool drain(BytesCodec& codec, ByteBuffer& src, Outcome& out) {
  for (;;) {
    const std::vector<std::uint8_t> before = src.to_vector();
    const auto state_before = codec.state();
    auto frame = codec.decode(src);
    if (!frame) {
      FUZZ_CHECK(frame.error().message == qem_common::bytes_codec::kTooBigPacket, "wrong refusal");
      FUZZ_CHECK(src == before && codec.state() == state_before, "a refusal consumed bytes");
      out.refused = true;
      return false;
    }
    if (!*frame) return true;
    out.frames.push_back((*frame)->to_vector());
  }
}

std::size_t limit_of(std::uint8_t pick) {
  // Mostly no limit; otherwise a small one, so "Too big packet" is reached.
  if (pick < 128) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(pick - 128) * 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t seed = data[0];
  const std::size_t limit = limit_of(data[1]);
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  Outcome whole;
  {
    BytesCodec codec;
    codec.set_max_packet_length(limit);
    ByteBuffer src(stream);
    drain(codec, src, whole);
  }

  Outcome pieces;
  {
    BytesCodec codec;
    codec.set_max_packet_length(limit);
    ByteBuffer src;
    std::size_t at = 0;
    std::uint32_t state = seed * 2654435761u + 1;
    bool going = true;
    while (going && at < stream.size()) {
      state = state * 1103515245u + 12345u;
      const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 7, stream.size() - at);
      src.append(stream.subspan(at, n));
      at += n;
      going = drain(codec, src, pieces);
    }
  }
  FUZZ_CHECK(whole == pieces, "decoding in pieces differs from one pass");

  // The frames written again read back as the same frames.
  BytesCodec writer;
  ByteBuffer encoded;
  for (const auto& f : whole.frames) FUZZ_CHECK(writer.encode(f, encoded).has_value(), "encode failed");
  BytesCodec reader;
  Outcome again;
  drain(reader, encoded, again);
  FUZZ_CHECK(!again.refused && again.frames == whole.frames, "re-encoded frames differ");
  FUZZ_CHECK(encoded.empty() && reader.state().is_head(), "re-encoded stream left bytes");
  return 0;
}
