/*
 * Tests frame sealing and direction-key derivation, both against a separate Python implementation
 * and by passing frames between two states. Where an outside answer is needed, a test builds text
 * commands, runs them through the oracle and compares the hex lines with the C++ results. The two
 * sides must seal and open in the same order, because their counters pick the nonces. Building a
 * state clears the key buffer passed in, so the tests make a fresh key or a copy for each state.
 */
#include "qem_common/tcp/seal_state.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace {

using qem_common::ErrorKind;
using qem_common::bytes_codec::ByteBuffer;
using qem_common::tcp::KeyExchangeTranscript;
using qem_common::tcp::SealState;
using qem_common::tcp::SecretKey;

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// Gives repeatable keys without randomness: seed 3 yields 93, 94 and so on up to 124. Values wrap
// at a byte, so seed 9 starts at 279 - 256 = 23. The 32 values differ from each other, so a fresh
// key can never pass all_zero by chance.
Key key_of(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool all_zero(const Key& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// The independent side: PyNaCl's secret box and hashlib's keyed BLAKE2b. Each input
// line is a command; each output line its hex result.
constexpr const char* kOracle = R"PY(
import sys, hashlib, struct
from nacl.secret import SecretBox
for line in sys.stdin:
    parts = line.split()
    if parts[0] == 'seal':
        key, counter, msg = bytes.fromhex(parts[1]), int(parts[2]), bytes.fromhex(parts[3] if len(parts) > 3 else '')
        nonce = struct.pack('<Q', counter) + bytes(16)
        print(SecretBox(key).encrypt(msg, nonce).ciphertext.hex())
    elif parts[0] == 'derive':
        key, d, off, eff, cpk, spk = parts[1:]
        msg = b'zxkx-spl' + bytes([int(d)]) + struct.pack('<II', int(off), int(eff)) + bytes.fromhex(cpk) + bytes.fromhex(spk)
        print(hashlib.blake2b(msg, key=bytes.fromhex(key), digest_size=32).hexdigest())
)PY";

class SealStateTest : public testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so without PyNaCl even the fixture
  // tests that never call the oracle are skipped.
  void SetUp() override {
    if (!frames_test::python_has("nacl.secret, hashlib"))
      GTEST_SKIP() << "/usr/bin/python3 with PyNaCl is not available";
  }

  // Runs a whole batch in one Python process. Results come back in command order, so callers match
  // them by index. The exit check is non-fatal because a fatal assertion needs a function
  // returning void.
  std::vector<std::string> oracle(const std::string& commands) {
    auto r = frames_test::run_python(kOracle, commands);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      auto nl = r.out.find('\n', pos);
      lines.push_back(r.out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  // The two fills differ, so hashing the public keys in the wrong order would change the digest
  // and show up as a mismatch.
  const Bytes client_pk_ = Bytes(32, 0xC1);
  const Bytes server_pk_ = Bytes(32, 0x5E);
};

// The counters start at 1 and step once per payload; the wire form is the tag and
// the ciphertext with the counter nonce, as an independent secret box makes it.
TEST_F(SealStateTest, SealMatchesIndependentSecretBoxWithCounterNonces) {
  Key k = key_of(3);
  const std::string khex = frames_test::to_hex(k);
  const std::vector<Bytes> payloads = {bytes_of(""), bytes_of("a"), bytes_of("hello sealed world"),
                                       Bytes(5000, 0x77)};
  std::string commands;
  // An empty payload leaves nothing after the counter, so its line splits into three parts and the
  // script falls back to an empty message.
  for (std::size_t i = 0; i < payloads.size(); ++i)
    commands += "seal " + khex + " " + std::to_string(i + 1) + " " + frames_test::to_hex(payloads[i]) + "\n";
  const auto expected = oracle(commands);
  // Fatal, because the loop below indexes expected by payload number.
  ASSERT_EQ(expected.size(), payloads.size());

  SealState sender = SealState::single(k);
  EXPECT_TRUE(all_zero(k)) << "the caller's key buffer is wiped";
  // The receiver needs its own copy of the key, since k holds only zeros by now.
  Key k2 = key_of(3);
  SealState receiver = SealState::single(k2);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes sealed = sender.seal(payloads[i]);
    // The tag adds 16 bytes whatever the payload: the empty one seals to 16 bytes, the 5000-byte
    // one to 5016.
    EXPECT_EQ(sealed.size(), payloads[i].size() + 16);
    EXPECT_EQ(frames_test::to_hex(sealed), expected[i]);
    EXPECT_EQ(sender.send_counter(), i + 1);
    ByteBuffer frame{std::span<const std::uint8_t>(sealed)};
    // Opening works in place: on success the frame holds the plaintext instead of the sealed
    // bytes.
    ASSERT_TRUE(receiver.open(frame).has_value());
    EXPECT_EQ(frame.to_vector(), payloads[i]);
    EXPECT_EQ(receiver.receive_counter(), i + 1);
  }
  EXPECT_EQ(qem_common::tcp::seal_nonce(1)[0], 1);
  // The counter is stored low byte first, so 0x08 lands at index 0 and 0x01 at index 7, as the
  // script's '<Q' packs it.
  EXPECT_EQ(qem_common::tcp::seal_nonce(0x0102030405060708)[0], 8);
  EXPECT_EQ(qem_common::tcp::seal_nonce(0x0102030405060708)[7], 1);
}

TEST_F(SealStateTest, ShortFramesPassOrFailByLength) {
  struct Case {
    std::size_t length;
    bool passes;  // unchanged, counter untouched
  };
  // Lengths 0 and 1 pass through unopened. Lengths 2 and 15 are too short for a tag, 16 is a tag
  // with no ciphertext, and 40 has a tag that does not match.
  const std::vector<Case> cases = {{0, true}, {1, true}, {2, false}, {15, false}, {16, false}, {40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Key k = key_of(9);
    // A new state per case keeps the expected counter at exactly 0 or 1.
    SealState s = SealState::single(k);
    const Bytes original(c.length, 0x5A);
    ByteBuffer frame{std::span<const std::uint8_t>(original)};
    auto r = s.open(frame);
    EXPECT_EQ(frame.to_vector(), original) << "a frame that does not open keeps its bytes";
    if (c.passes) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(s.receive_counter(), 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::Other);
      EXPECT_EQ(r.error().message, "decryption error");
      EXPECT_EQ(s.receive_counter(), 1u);
    }
  }
}

// A tampered copy of frame n uses up counter n, so frame n+1 still opens; a frame
// slipped in between shifts the counters and every later frame fails.
TEST_F(SealStateTest, FailedOpenStillUsesUpItsCounter) {
  Key ka = key_of(4), kb = key_of(4);
  SealState sender = SealState::single(ka);
  SealState receiver = SealState::single(kb);
  Bytes f1 = sender.seal(bytes_of("one"));
  Bytes f2 = sender.seal(bytes_of("two"));
  Bytes f3 = sender.seal(bytes_of("three"));

  // Index 17 lies past the 16-byte tag, so this flips a bit in the second ciphertext byte of
  // "one".
  f1[17] ^= 1;
  ByteBuffer b1{std::span<const std::uint8_t>(f1)};
  EXPECT_FALSE(receiver.open(b1).has_value());
  ByteBuffer b2{std::span<const std::uint8_t>(f2)};
  ASSERT_TRUE(receiver.open(b2).has_value());
  EXPECT_EQ(b2.to_vector(), bytes_of("two"));

  // At 20 bytes the junk is long enough to be tried as a sealed frame, so it uses up counter 3.
  // The real third frame, sealed with 3, is then tried with 4 and fails.
  const Bytes junk(20, 0x11);
  ByteBuffer bj{std::span<const std::uint8_t>(junk)};
  EXPECT_FALSE(receiver.open(bj).has_value());
  ByteBuffer b3{std::span<const std::uint8_t>(f3)};
  EXPECT_FALSE(receiver.open(b3).has_value());
}

// Both directions' keys equal keyed BLAKE2b of the transcript as an independent
// implementation computes it, and each side opens only what the other sealed.
TEST_F(SealStateTest, SplitKeysMatchIndependentHashAndPairUp) {
  struct Case {
    std::uint32_t offered, effective;
  };
  // The first pair differs from the second only in the offered version and from the third only in
  // the effective one, so each must affect the key by itself. The last fills all 32 bits of the
  // offered field.
  const std::vector<Case> cases = {{1, 1}, {2, 1}, {1, 0}, {0xFFFFFFFF, 1}};
  std::vector<std::string> digests;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offered << "/" << c.effective);
    const Key session = key_of(7);
    const KeyExchangeTranscript t{client_pk_, server_pk_, c.offered, c.effective};
    std::string commands;
    for (int d : {1, 2})
      commands += "derive " + frames_test::to_hex(session) + " " + std::to_string(d) + " " +
                  std::to_string(c.offered) + " " + std::to_string(c.effective) + " " +
                  frames_test::to_hex(client_pk_) + " " + frames_test::to_hex(server_pk_) + "\n";
    const auto expected = oracle(commands);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_NE(expected[0], expected[1]);
    for (int d : {1, 2}) {
      auto k = qem_common::tcp::derive_direction_key(session, static_cast<std::uint8_t>(d), t);
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(frames_test::to_hex(k->span()), expected[d - 1]) << "direction " << d;
    }
    digests.insert(digests.end(), expected.begin(), expected.end());

    // Each split clears its argument, so both sides get copies and session stays intact.
    Key ck = session, sk = session;
    // The flag selects the role: true sends with key 1 and receives with key 2, false the reverse.
    auto client = qem_common::tcp::split_session_keys(ck, true, t);
    auto server = qem_common::tcp::split_session_keys(sk, false, t);
    ASSERT_TRUE(client.has_value() && server.has_value());
    EXPECT_TRUE(all_zero(ck) && all_zero(sk)) << "session key wiped after the split";
    EXPECT_EQ(client->variant(), SealState::Variant::Split);
    EXPECT_EQ(client->send_counter(), 0u);
    EXPECT_EQ(client->receive_counter(), 0u);

    // The client seals with key 1: an independent box with key 1 and nonce 1 agrees.
    const Bytes up = client->seal(bytes_of("to server"));
    EXPECT_EQ(frames_test::to_hex(up),
              oracle("seal " + expected[0] + " 1 " + frames_test::to_hex(bytes_of("to server")) + "\n")[0]);
    ByteBuffer at_server{std::span<const std::uint8_t>(up)};
    ASSERT_TRUE(server->open(at_server).has_value());
    EXPECT_EQ(at_server.to_vector(), bytes_of("to server"));

    const Bytes down = server->seal(bytes_of("to client"));
    ByteBuffer at_client{std::span<const std::uint8_t>(down)};
    ASSERT_TRUE(client->open(at_client).has_value());
    EXPECT_EQ(at_client.to_vector(), bytes_of("to client"));

    // What one side sealed does not open on that same side.
    const Bytes own = client->seal(bytes_of("echo"));
    ByteBuffer own_frame{std::span<const std::uint8_t>(own)};
    // This is the client's second seal and its second open, so both use counter 2. Only the
    // differing direction keys make it fail.
    EXPECT_FALSE(client->open(own_frame).has_value());
  }
  // Every version pair gave different keys.
  std::sort(digests.begin(), digests.end());
  // std::unique drops only neighbouring duplicates, hence the sort. Returning the end means all
  // eight digests, two for each of four pairs, are distinct.
  EXPECT_EQ(std::unique(digests.begin(), digests.end()), digests.end());
}

TEST_F(SealStateTest, WrongKeyLengthFailsAndWipesSessionKey) {
  const Bytes long_key(33, 1), short_key(31, 1);
  struct Case {
    std::span<const std::uint8_t> client, server;
  };
  // One key at a time is too long or too short, so each length must be checked separately; the
  // last case leaves both empty.
  const std::vector<Case> cases = {{long_key, server_pk_}, {client_pk_, long_key},
                                   {short_key, server_pk_}, {Bytes{}, Bytes{}}};
  for (const auto& c : cases) {
    Key session = key_of(5);
    const KeyExchangeTranscript t{c.client, c.server, 1, 1};
    auto r = qem_common::tcp::split_session_keys(session, true, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "key exchange transcript has a public key of the wrong length");
    // The session key is cleared on failure too, so a caller cannot retry with the same buffer.
    EXPECT_TRUE(all_zero(session));
  }
}

// Uses no fixture, so it runs even where Python is missing.
TEST(SecretKeyTest, MovedFromKeyIsWiped) {
  const Key k = key_of(2);
  SecretKey a{std::span<const std::uint8_t, 32>(k)};
  SecretKey b = std::move(a);
  // Reads the moved-from object on purpose: its 32 bytes must stay readable and be zero, leaving
  // the secret only in b.
  EXPECT_TRUE(std::all_of(a.data(), a.data() + 32, [](std::uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::equal(k.begin(), k.end(), b.data()));
}

}  // namespace
