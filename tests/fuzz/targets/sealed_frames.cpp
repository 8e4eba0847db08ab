// Sealing: a sealed payload opens to itself; the same frame with any byte changed,
// or cut short, is refused with its bytes as they were, moves the receive counter
// by exactly one (as an intact frame does, so both sides stay in step) and leaves
// the send counter alone; the next intact frame still opens. Arbitrary bytes as a
// frame are refused unless they are 0 or 1 byte long (those pass unopened).
//
// Input: a flag byte (bit 0: split keys; bit 1: treat the rest as a received
// frame), a position byte for the change, then the payload.
#include <array>
#include <vector>

#include "fuzz_check.hpp"
#include "qem_common/bytes_codec.hpp"
#include "qem_common/tcp/seal_state.hpp"

namespace {

using qem_common::bytes_codec::ByteBuffer;
using qem_common::tcp::SealState;
using qem_common::tcp::SecretKey;

std::array<std::uint8_t, 32> key_of(std::uint8_t salt) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return k;
}

// A sender and a receiver that speak to each other.
std::pair<SealState, SealState> pair_of(bool split) {
  if (!split) {
    auto a = key_of(1), b = key_of(1);
    return {SealState::single(a), SealState::single(b)};
  }
  auto k1 = key_of(1), k2 = key_of(2), k3 = key_of(1), k4 = key_of(2);
  return {SealState::split(SecretKey(k1), SecretKey(k2)),
          SealState::split(SecretKey(k4), SecretKey(k3))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool split = data[0] & 1;
  const bool as_frame = data[0] & 2;
  const std::uint8_t where = data[1];
  std::span<const std::uint8_t> payload(data + 2, size - 2);
  auto [sender, receiver] = pair_of(split);

  if (as_frame) {
    ByteBuffer frame(payload);
    const auto opened = receiver.open(frame);
    if (payload.size() <= 1) {
      FUZZ_CHECK(opened.has_value() && receiver.receive_counter() == 0, "short frame not passed");
    } else {
      FUZZ_CHECK(!opened.has_value(), "a forged frame opened");
      FUZZ_CHECK(opened.error().message == qem_common::tcp::kDecryptionError, "wrong error text");
      FUZZ_CHECK(receiver.receive_counter() == 1, "refusal did not count the frame");
    }
    FUZZ_CHECK(frame == payload, "frame bytes changed");
    return 0;
  }

  // An intact frame opens to its payload.
  const std::vector<std::uint8_t> sealed = sender.seal(payload);
  FUZZ_CHECK(sealed.size() == payload.size() + qem_common::tcp::kSealOverhead, "sealed size");
  {
    ByteBuffer frame{std::span<const std::uint8_t>(sealed)};
    FUZZ_CHECK(receiver.open(frame).has_value(), "intact frame refused");
    FUZZ_CHECK(frame == payload, "opened payload differs");
  }

  // The next frame tampered with: one byte changed, or cut to `where` bytes when
  // that leaves at least 2.
  std::vector<std::uint8_t> tampered = sender.seal(payload);
  if (where & 0x80 && (where & 0x7F) >= 2 && static_cast<std::size_t>(where & 0x7F) < tampered.size()) {
    tampered.resize(where & 0x7F);
  } else {
    tampered[where % tampered.size()] ^= static_cast<std::uint8_t>(1u << (where % 8));
  }
  const auto send_before = receiver.send_counter();
  const auto receive_before = receiver.receive_counter();
  ByteBuffer bad{std::span<const std::uint8_t>(tampered)};
  const auto opened = receiver.open(bad);
  FUZZ_CHECK(!opened.has_value(), "tampered frame opened");
  FUZZ_CHECK(bad == std::span<const std::uint8_t>(tampered), "refused frame changed");
  FUZZ_CHECK(receiver.send_counter() == send_before, "refusal moved the send counter");
  FUZZ_CHECK(receiver.receive_counter() == receive_before + 1, "refusal moved the receive counter by other than one");

  // The stream goes on: the frame after it opens.
  const std::vector<std::uint8_t> next = sender.seal(payload);
  ByteBuffer good{std::span<const std::uint8_t>(next)};
  FUZZ_CHECK(receiver.open(good).has_value() && good == payload, "frame after a refusal refused");
  return 0;
}
