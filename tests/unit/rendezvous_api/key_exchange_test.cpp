// The signed key exchange against an in-process rendezvous peer on loopback that
// signs with its own Ed25519 key, opens the sealed session key with its box key,
// and then exchanges sealed frames both ways.

#include "libzandorix/common/key_exchange.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "qem_common/rendezvous/rendezvous_message.hpp"
#include "qem_common/tcp/seal_state.hpp"
#include "qem_common/tcp/tcp_frame_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace common = libzandorix::common;
namespace rv = qem_common::rendezvous;
using qem_common::stream::Stream;
using qem_common::tcp::TcpFrameStream;
using Bytes = std::vector<std::uint8_t>;

// Sockets run on one thread here: run_coro drives a single io_context until an operation ends, so
// client and peer take turns. A test first makes a box key, then sends the peer's offer, which
// waits in the loopback socket until exchange lets the client read it. After a success,
// check_sealed_traffic plays the peer's remaining part. The order matters, because an offer signs
// whatever box_pk_ holds at that moment. The later tests use no sockets and hand byte records or a
// key straight to the parser and the sealing function.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs `op` to completion (its result type need not be default-constructible).
template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> op) {
  // An io_context that has run out of work stays stopped, and run() would then return at once with
  // `result` still empty. The restart makes repeated calls on the same context work.
  io.restart();
  std::optional<T> result;
  // The coroutine writes to `result` by reference, which holds because run() below returns only
  // when no work is left. An exception rethrown in this handler leaves through io.run(), so it
  // reaches the caller before the empty optional is read.
  asio::co_spawn(io, store_into(std::move(op), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

// Combined form: the 64-byte signature comes first and the message follows, so a 32-byte key
// becomes 96 bytes. Flipping a bit in one of the first 64 bytes therefore damages the signature,
// not the message.
Bytes sign(const Bytes& msg, const std::array<std::uint8_t, 64>& sk) {
  Bytes out(msg.size() + crypto_sign_BYTES);
  unsigned long long len = 0;
  crypto_sign(out.data(), &len, msg.data(), msg.size(), sk.data());
  return out;
}

// Builds the record by hand: tag 0x0A is field 1 with a length, tag 0x10 is field 2 as a varint.
// Length and version are written as one byte each, so both must stay below 128. With a 32-byte key
// the part after the prefix is 2 + 32 + 2 = 36 bytes.
Bytes params_record(const Bytes& key, std::uint32_t version) {
  Bytes out(common::kSignedParamsPrefix.begin(), common::kSignedParamsPrefix.end());
  out.push_back(0x0A);
  out.push_back(static_cast<std::uint8_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0x10);
  out.push_back(static_cast<std::uint8_t>(version));
  return out;
}

std::string base64(std::span<const std::uint8_t> b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL: 32 bytes need 45, of which 44 are text. Without
  // this cut the NUL would become part of the key string.
  out.resize(out.size() - 1);
  return out;
}

class KeyExchangeTest : public ::testing::Test {
 public:  // the case table builds offers from the fixture's keys
  // Also called again by the tests that loop over cases. emplace replaces both streams and a new
  // signing key is drawn, so nothing unread from one case reaches the next.
  void SetUp() override {
    crypto_sign_keypair(sign_pk_.data(), sign_sk_.data());
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket raw(io_);
    // The accept is queued on the same io_context before the client connects, so the run that
    // drives the connect can complete it too. `raw` has to outlive that handler.
    acceptor.async_accept(raw, [](boost::system::error_code) {});
    auto client = run_coro(io_, TcpFrameStream::connect(acceptor.local_endpoint(), std::nullopt, 5000));
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
    io_.restart();
    io_.run();
    // Read before the socket is moved away: as arguments of one call, the move and the endpoint
    // query would have no fixed order.
    const auto local = raw.local_endpoint();
    server_.emplace(qem_common::tcp::make_tcp_duplex(std::move(raw)), local);
  }

  // A box key pair; with `high_bit` the public key is sent with bit 7 of byte 31
  // set, which X25519 ignores (the key still works) but which demands signed
  // parameters.
  void make_box_key(bool high_bit) {
    crypto_box_keypair(box_pk_.data(), box_sk_.data());
    if (high_bit) box_pk_[31] |= 0x80;
  }

  void send_offer(const rv::KeyExchange& offer) {
    rv::RendezvousMessage m;
    m.set_key_exchange(offer);
    send_message(m);
  }
  void send_message(const rv::RendezvousMessage& m) {
    auto bytes = m.write_to();
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(run_coro(io_, server_->send(*bytes)));
  }
  // The version in the message itself is unsigned; the signed parameters repeat it together with
  // the key. Passing them separately lets a test make the two disagree. Without `params` the field
  // is left as constructed.
  rv::KeyExchange offer(std::uint32_t version, std::optional<Bytes> params) {
    rv::KeyExchange kx;
    kx.keys.push_back(sign(Bytes(box_pk_.begin(), box_pk_.end()), sign_sk_));
    kx.version = version;
    if (params) kx.signed_params = sign(*params, sign_sk_);
    return kx;
  }
  // Three outcomes matter to the tests: an error, true when the channel is now sealed, and false
  // when it goes on in plain.
  qem_common::Result<bool> exchange(std::string key) {
    return run_coro(io_, common::establish_secure_channel(*client_, std::move(key), true));
  }
  std::string server_key() const { return base64(sign_pk_); }
  Bytes params_of(std::uint32_t version) const {
    return params_record(Bytes(box_pk_.begin(), box_pk_.end()), version);
  }

  // The peer's side after a successful exchange: reads the reply, opens the session
  // key and installs it, then checks sealed frames in both directions.
  void check_sealed_traffic(std::uint32_t offered) {
    auto frame = run_coro(io_, server_->next());
    ASSERT_TRUE(frame && frame->has_value());
    auto reply = rv::RendezvousMessage::merge_from((*frame)->to_vector());
    ASSERT_TRUE(reply && reply->key_exchange());
    const auto& kx = *reply->key_exchange();
    ASSERT_EQ(kx.keys.size(), 2u);
    ASSERT_EQ(kx.keys[0].size(), 32u);
    // The 32-byte session key plus the 16-byte authentication tag that crypto_box adds. The fixed
    // 48 passed to the open call below relies on this check.
    ASSERT_EQ(kx.keys[1].size(), 48u);
    // Any non-zero offer is answered with 1, so an offer of 5 gives 1 and an offer of 0 stays 0.
    const std::uint32_t effective = offered != 0 ? 1 : 0;
    EXPECT_EQ(kx.version, effective);
    EXPECT_TRUE(kx.signed_params.empty());
    std::array<std::uint8_t, 32> session{};
    const std::array<std::uint8_t, 24> nonce{};
    ASSERT_EQ(crypto_box_open_easy(session.data(), kx.keys[1].data(), 48, nonce.data(),
                                   kx.keys[0].data(), box_sk_.data()),
              0);
    // Both ends must derive from the same values, so this takes the public key exactly as it was
    // sent, high bit included, and both the offered and the answered version.
    const qem_common::tcp::KeyExchangeTranscript t{kx.keys[0], box_pk_, offered, effective};
    // Version 0 uses the session key as it is; version 1 derives its keys from it and the
    // transcript. The state has to be installed before the peer reads the first sealed frame.
    if (effective == 0) {
      server_->set_seal_state(qem_common::tcp::SealState::single(session));
    } else {
      auto state = qem_common::tcp::split_session_keys(session, false, t);
      ASSERT_TRUE(state);
      server_->set_seal_state(std::move(*state));
    }
    rv::RendezvousMessage ping;
    ping.set_test_nat_request(rv::TestNatRequest{.serial = 7, .unknown_fields = {}});
    ASSERT_TRUE(run_coro(io_, client_->send(ping)));
    auto got = run_coro(io_, server_->next());
    // This can fail on an error or on a stream that ended, and only the first has an error() to
    // print.
    ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().message);
    auto decoded = rv::RendezvousMessage::merge_from((*got)->to_vector());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, ping);
    const Bytes answer = {1, 2, 3};
    ASSERT_TRUE(run_coro(io_, server_->send(answer)));
    auto back = run_coro(io_, client_->next());
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ((*back)->to_vector(), answer);
  }

  // Declared before the streams so that it is destroyed after them; their sockets must not outlive
  // their io_context.
  asio::io_context io_;
  std::array<std::uint8_t, 32> sign_pk_{};
  std::array<std::uint8_t, 64> sign_sk_{};
  std::array<std::uint8_t, 32> box_pk_{};
  std::array<std::uint8_t, 32> box_sk_{};
  std::optional<Stream> client_;
  std::optional<TcpFrameStream> server_;
};

TEST_F(KeyExchangeTest, VersionZeroWithoutParameters) {
  // A generated X25519 public key is below 2^255, so its top bit is clear and does not demand
  // signed parameters.
  make_box_key(false);
  send_offer(offer(0, std::nullopt));
  auto r = exchange(server_key());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  check_sealed_traffic(0);
}

TEST_F(KeyExchangeTest, HigherVersionsAnswerOneWithMatchingParameters) {
  for (const std::uint32_t version : {1u, 5u}) {
    SCOPED_TRACE(version);
    SetUp();
    make_box_key(true);
    send_offer(offer(version, params_record(Bytes(box_pk_.begin(), box_pk_.end()), version)));
    auto r = exchange(server_key());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    check_sealed_traffic(version);
  }
}

TEST_F(KeyExchangeTest, OfferFailures) {
  struct Case {
    const char* name;
    bool high_bit;
    // A function and not a ready offer, because the keys it signs are drawn anew for each row. It
    // must run after SetUp and make_box_key.
    std::function<rv::KeyExchange(KeyExchangeTest&)> make;
    std::string error;
  };
  // Each row spoils one property of an otherwise usable offer and names the exact error text,
  // which shows which check refused it.
  const Case cases[] = {
      {"no keys", false, [](KeyExchangeTest& t) { auto k = t.offer(0, std::nullopt); k.keys.clear(); return k; },
       "Handshake failed: invalid key exchange message"},
      {"two keys", false, [](KeyExchangeTest& t) { auto k = t.offer(0, std::nullopt); k.keys.push_back(k.keys[0]); return k; },
       "Handshake failed: invalid key exchange message"},
      {"bad signature", false, [](KeyExchangeTest& t) { auto k = t.offer(0, std::nullopt); k.keys[0][3] ^= 1; return k; },
       "Signature mismatch in key exchange"},
      {"31-byte key", false,
       [](KeyExchangeTest& t) {
         auto k = t.offer(0, std::nullopt);
         // Signed again after shortening, so the signature holds and only the length is wrong.
         k.keys[0] = sign(Bytes(t.box_pk_.begin(), t.box_pk_.begin() + 31), t.sign_sk_);
         return k;
       },
       "Wrong their public length in key exchange"},
      {"high bit without parameters", true, [](KeyExchangeTest& t) { return t.offer(1, std::nullopt); },
       "Missing or invalid signed key exchange parameters"},
      {"parameters badly signed", false,
       [](KeyExchangeTest& t) {
         auto k = t.offer(1, t.params_of(1));
         k.signed_params[0] ^= 1;
         return k;
       },
       "Missing or invalid signed key exchange parameters"},
      {"parameters with another version", true, [](KeyExchangeTest& t) { return t.offer(1, t.params_of(2)); },
       "Key exchange version or public key does not match its signature"},
      {"parameters with a 31-byte key", true,
       [](KeyExchangeTest& t) { return t.offer(1, params_record(Bytes(t.box_pk_.begin(), t.box_pk_.begin() + 31), 1)); },
       "Key exchange version or public key does not match its signature"},
      {"parameters without the prefix", true,
       [](KeyExchangeTest& t) {
         auto p = t.params_of(1);
         // Changed before signing, so the signature is valid and the prefix is what gets refused,
         // with the same text as a bad signature.
         p[0] = 'Z';
         return t.offer(1, p);
       },
       "Missing or invalid signed key exchange parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_box_key(c.high_bit);
    send_offer(c.make(*this));
    auto r = exchange(server_key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(KeyExchangeTest, PlainFirstMessageOrClosedConnectionLeavesItPlain) {
  rv::RendezvousMessage plain;
  plain.set_test_nat_response(rv::TestNatResponse{.port = 9, .cu = std::nullopt, .unknown_fields = {}});
  send_message(plain);
  auto r = exchange(server_key());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  server_.reset();  // closes the connection
  // The first round left the client's stream usable and unsealed, so it can be tried again. This
  // time it meets the end of the stream, which also counts as false and not as an error.
  r = exchange(server_key());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(KeyExchangeTest, BadServerKeyFailsBeforeReading) {
  // A signing key whose Base64 text has a "/": libsodium alone reads any byte from
  // 0x80 up as that character.
  while (server_key().find('/') == std::string::npos) crypto_sign_keypair(sign_pk_.data(), sign_sk_.data());
  // `high` replaces every "/" and `high_ff` only the first, which covers both ends of the range
  // 0x80 to 0xff.
  std::string high = server_key();
  for (char& c : high)
    if (c == '/') c = '\x80';
  std::string high_ff = server_key();
  high_ff[high_ff.find('/')] = '\xff';
  make_box_key(false);
  // Sent before the bad keys are tried: if one of those calls read from the connection, the offer
  // would be gone for the last exchange.
  send_offer(offer(0, std::nullopt));
  // A 32-byte key encodes to 44 characters ending in one "=". The list covers missing padding,
  // foreign characters, a well-formed text of only 31 bytes and a trailing newline.
  for (const std::string& bad : {std::string(43, 'A'), std::string("not base64!"),
                                base64(Bytes(31, 1)), high, high_ff,
                                server_key().substr(0, 43), server_key() + "\n"}) {
    auto r = exchange(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Handshake failed: invalid public key from rendezvous server");
  }
  // The offer is still there for a good key.
  auto r = exchange(server_key());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
}

TEST(SignedParams, Reader) {
  const Bytes key(32, 7);
  auto p = common::parse_signed_kx_params(std::span<const std::uint8_t>(params_record(key, 3)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->public_key, key);
  EXPECT_EQ(p->version, 3u);
  EXPECT_FALSE(common::parse_signed_kx_params(std::nullopt));
  // A bare prefix is a valid record with an empty key and version 0. The reader does not insist on
  // fields, so its caller has to compare key and version.
  Bytes prefix_only(common::kSignedParamsPrefix.begin(), common::kSignedParamsPrefix.end());
  auto empty = common::parse_signed_kx_params(std::span<const std::uint8_t>(prefix_only));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->public_key.empty());
  EXPECT_EQ(empty->version, 0u);
  // Later fields replace earlier ones; unknown fields are skipped.
  Bytes later = params_record(key, 3);
  // 0x18 0x05 is field 3 with value 5, which is skipped; 0x10 0x09 is field 2 again, so version 9
  // replaces 3.
  for (std::uint8_t b : {0x18, 0x05, 0x10, 0x09}) later.push_back(b);
  EXPECT_EQ(common::parse_signed_kx_params(std::span<const std::uint8_t>(later))->version, 9u);
  for (std::uint8_t bad_tag : {0x00, 0x0E, 0x0F}) {  // field 0, wire types 6 and 7
    Bytes bad = prefix_only;
    bad.push_back(bad_tag);
    bad.push_back(0);
    EXPECT_FALSE(common::parse_signed_kx_params(std::span<const std::uint8_t>(bad))) << int(bad_tag);
  }
  Bytes truncated = params_record(key, 3);
  // Cuts inside the key: after the 11-byte prefix, the tag and the length, only 7 of the 32
  // announced bytes remain.
  truncated.resize(20);
  EXPECT_FALSE(common::parse_signed_kx_params(std::span<const std::uint8_t>(truncated)));
}

// Spaces may stand between bytes but not inside a pair, and a single digit left at the end is
// dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The record after the prefix is read by the rendezvous messages' rules: a group is
// skipped whole (its end-group number not compared), nested groups too; a lone
// end-group tag, a group left open and a tag over 32 bits make it invalid. Every
// row that both read gives python-protobuf's version too.
TEST(SignedParams, GroupsAndTagsFollowTheMessageRules) {
  struct Case {
    const char* name;
    const char* hex;  // after "zxkx-params"
    std::optional<std::uint32_t> version;  // nothing: the record is invalid
  };
  // A tag is field * 8 + wire type: 0b opens a group of field 1 and 0c closes it, 13 and 14 do so
  // for field 2. In "0b 1005 0c" version 5 lies inside the group and is skipped, leaving 0. The
  // tag 8080808010 is 2^32, one past the limit, while the version 8380808010 is 2^32 + 3 and keeps
  // 3.
  const Case cases[] = {
      {"group holding field 2", "0b 1005 0c", 0u},
      {"group, then the version", "0b 1005 0c 1007", 7u},
      {"nested groups", "0b 13 1005 14 0c 1003", 3u},
      {"end-group number not compared", "0b 1005 14", 0u},
      {"group with every wire type", "0b 0801 11 0102030405060708 1a 0100 1d 01020304 0c 1002", 2u},
      {"lone end-group tag", "0c", std::nullopt},
      {"end-group tag after a field", "1005 0c", std::nullopt},
      {"group left open", "0b 1005", std::nullopt},
      {"bare start-group tag", "0b", std::nullopt},
      {"tag over 32 bits", "8080808010 00", std::nullopt},
      {"varint over 10 bytes", "10 ffffffffffffffffff8101", std::nullopt},
      {"length past the end inside a group", "0b 0a05aa 0c", std::nullopt},
      {"version over 32 bits keeps its low 32", "10 8380808010", 3u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record(common::kSignedParamsPrefix.begin(), common::kSignedParamsPrefix.end());
    const Bytes tail = from_hex(c.hex);
    record.insert(record.end(), tail.begin(), tail.end());
    auto p = common::parse_signed_kx_params(std::span<const std::uint8_t>(record));
    ASSERT_EQ(p.has_value(), c.version.has_value());
    if (p) {
      EXPECT_EQ(p->version, *c.version);
      EXPECT_TRUE(p->public_key.empty());
    }
  }
  // The spelled-out record of the wire form check.
  const Bytes exact = from_hex("7a786b782d706172616d73 0b 1005 0c");
  auto p = common::parse_signed_kx_params(std::span<const std::uint8_t>(exact));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 0u);
}

TEST(SymmetricKeyMsg, SealsForTheServerAndRefusesALowOrderKey) {
  std::array<std::uint8_t, 32> pk{}, sk{};
  crypto_box_keypair(pk.data(), sk.data());
  auto m = common::create_symmetric_key_msg(pk);
  ASSERT_TRUE(m);
  std::array<std::uint8_t, 32> opened{};
  const std::array<std::uint8_t, 24> nonce{};
  ASSERT_EQ(crypto_box_open_easy(opened.data(), m->sealed_key.data(), 48, nonce.data(),
                                 m->client_public_key.data(), sk.data()),
            0);
  // The client keeps session_key and sends sealed_key, so the two must hold the same bytes for
  // both ends to share a key.
  EXPECT_EQ(opened, m->session_key);
  const std::array<std::uint8_t, 32> low_order{};  // the all-zero point
  EXPECT_FALSE(common::create_symmetric_key_msg(low_order));
}

}  // namespace
