// The STUN binding client against real servers (coturn on both address families,
// stund) and against an independent codec (python3-aioice), and what it refuses
// to take as an answer.

#include "qem_common/stun/stun_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "identity_support.hpp"
#include "python_oracle.hpp"
#include "stun_peers.hpp"

namespace {

namespace asio = boost::asio;
namespace stun = qem_common::stun;
using asio::ip::udp;

std::string hex(std::span<const std::uint8_t> b) {
  return identity_support::to_hex(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
std::vector<std::uint8_t> unhex(std::string_view h) {
  const std::string s = identity_support::from_hex(h);
  return {s.begin(), s.end()};
}

// Takes the caller's context because the sockets of the operation are already tied to it. run()
// leaves the context stopped, so restart() is needed before it can be used again.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

// Makes one query from a fresh socket that closes on return. With local port 0 the system picks
// the port at bind time, so bound already holds the real port before the query starts and can be
// compared with the answer afterwards.
qem_common::Result<udp::endpoint> query(const udp::endpoint& local, const udp::endpoint& server,
                                        udp::endpoint* bound = nullptr,
                                        stun::QueryTiming timing = {}) {
  asio::io_context io(1);
  udp::socket socket(io, local);
  if (bound) *bound = socket.local_endpoint();
  return run(io, stun::binding_query(socket, server, "Zandorix STUN client", timing));
}

// The three names cover the padding to 4 bytes: 20 characters need none, "odd" needs one byte, and
// an empty name must leave the attribute out, which the script prints as "-". The last check is
// one byte over the 763 that STUN allows for SOFTWARE.
TEST(StunCodec, OurRequestReadsBackInAioice) {
  const stun::TransactionId id = stun::new_transaction_id();
  for (std::string software : {"Zandorix STUN client", "odd", ""}) {
    auto request = stun::encode_binding_request(id, software);
    ASSERT_TRUE(request);
    auto out = python_oracle::run_python(R"(
import sys
from aioice import stun
m = stun.parse_message(bytes.fromhex(sys.stdin.read().strip()))
print(m.message_method.name, m.message_class.name, m.transaction_id.hex(), m.attributes.get('SOFTWARE', '-'))
)",
                                         hex(*request));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "BINDING REQUEST " + hex(id) + " " + (software.empty() ? "-" : software) + "\n");
  }
  EXPECT_FALSE(stun::encode_binding_request(id, std::string(764, 'x')));
}

TEST(StunCodec, AioiceResponsesDecode) {
  struct Case {
    const char* address;
    int port;
    const char* attribute;
  };
  // The IPv6 row also covers the part of the mask that comes from the transaction id, since an
  // IPv4 address is masked with the cookie alone. The last row uses the plain attribute, which is
  // not masked. Ports 1 and 65535 are the ends of the usable range.
  const Case cases[] = {{"192.0.2.7", 40001, "XOR-MAPPED-ADDRESS"},
                        {"2001:db8::1:2", 65535, "XOR-MAPPED-ADDRESS"},
                        {"198.51.100.9", 1, "MAPPED-ADDRESS"}};
  for (const auto& c : cases) {
    auto result = identity_support::run_python(R"(
import sys
from aioice import stun
addr, port, attr = sys.argv[1], int(sys.argv[2]), sys.argv[3]
m = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.RESPONSE,
                 transaction_id=bytes(range(12)))
m.attributes[attr] = (addr, port)
m.attributes['SOFTWARE'] = 'oracle'
print(bytes(m).hex())
)",
                                               {c.address, std::to_string(c.port), c.attribute});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The script prints one line of hex, and the newline must be cut off before decoding.
    auto bytes = unhex(result.out.substr(0, result.out.find('\n')));
    auto m = stun::decode_message(bytes);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->type, stun::kBindingSuccess);
    // The script numbers the id bytes 0 to 11, so the last one being 11 shows that the whole id
    // was read from the right place.
    EXPECT_EQ(m->id[11], 11);
    EXPECT_EQ(m->software, "oracle");
    ASSERT_TRUE(m->mapped);
    EXPECT_EQ(*m->mapped, udp::endpoint(asio::ip::make_address(c.address), c.port)) << c.address;
  }
  auto error = identity_support::run_python(R"(
from aioice import stun
m = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.ERROR,
                 transaction_id=bytes(12))
m.attributes['ERROR-CODE'] = (420, 'Unknown Attribute')
print(bytes(m).hex())
)");
  ASSERT_EQ(error.exit_code, 0) << error.err;
  auto m = stun::decode_message(unhex(error.out.substr(0, error.out.find('\n'))));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, stun::kBindingError);
  EXPECT_EQ(m->error_code, 420);
  EXPECT_EQ(m->error_reason, "Unknown Attribute");
}

// ERROR-CODE holds a class of 3 to 6 and a number of 0 to 99; anything else makes
// the message malformed rather than some other code.
TEST(StunCodec, ErrorCodeOutsideItsRangeIsMalformed) {
  struct Case {
    std::uint8_t error_class;
    std::uint8_t number;
    int code;  // 0: refused
  };
  // The code is class * 100 + number, so 4 and 20 give 420. The refused rows sit just outside the
  // limits: 4 and 100 would add up to a plausible 500 if the number were not checked by itself.
  const Case cases[] = {{3, 0, 300}, {4, 20, 420}, {6, 99, 699}, {5, 0, 500},
                        {2, 99, 0},  {7, 0, 0},    {0, 0, 0},    {4, 100, 0},
                        {6, 255, 0}, {1, 50, 0}};
  for (const auto& c : cases) {
    // A Binding error response with ERROR-CODE (reason "x", padded) and id 0..11.
    std::vector<std::uint8_t> b = unhex("0111000c2112a442000102030405060708090a0b00090005");
    // These 8 bytes and the 4-byte attribute header make up the length of 12 in the message
    // header. The attribute's own length is 5, four fixed bytes and the one-letter reason, so the
    // three padding bytes must not show up in error_reason.
    const std::uint8_t value[] = {0, 0, c.error_class, c.number, 'x', 0, 0, 0};
    b.insert(b.end(), std::begin(value), std::end(value));
    auto m = stun::decode_message(b);
    const std::string label = std::to_string(c.error_class) + "/" + std::to_string(c.number);
    if (c.code == 0) {
      ASSERT_FALSE(m) << label;
      EXPECT_EQ(m.error().kind, qem_common::ErrorKind::InvalidData) << label;
      EXPECT_EQ(m.error().message, "invalid STUN message: malformed error code") << label;
    } else {
      ASSERT_TRUE(m) << label << ": " << m.error().message;
      EXPECT_EQ(m->error_code, c.code) << label;
      EXPECT_EQ(m->error_reason, "x") << label;
    }
  }
}

TEST(StunCodec, MalformedMessagesAreInvalidData) {
  // A valid response to mutate: XOR-MAPPED-ADDRESS 192.0.2.1:1 with id 0..11.
  auto good = unhex("0101000c2112a442000102030405060708090a0b002000080001210fe112a643");
  // Shows that the unchanged message is accepted; without this, the refusals below could have some
  // other cause than the one byte or size that was changed.
  ASSERT_TRUE(stun::decode_message(good));
  auto mutate = [&](auto f) {
    auto b = good;
    f(b);
    return stun::decode_message(b);
  };
  // The message is a 20-byte header and one 12-byte attribute, whose length is in bytes 22 and 23
  // and whose family is byte 25. Length 0x10 claims 16 bytes where 12 follow, and attribute length
  // 0x0c claims 12 where 8 are left. Each fault is applied to a fresh copy, so they do not add up.
  const std::vector<std::function<void(std::vector<std::uint8_t>&)>> faults = {
      [](auto& b) { b.resize(19); },    // shorter than a header
      [](auto& b) { b[0] |= 0x80; },    // top bits set
      [](auto& b) { b[3] = 0x10; },     // length beyond the datagram
      [](auto& b) { b[4] = 0; },        // no magic cookie
      [](auto& b) { b[23] = 0x0c; },    // attribute longer than the message
      [](auto& b) { b[25] = 0x07; },    // unknown family
      [](auto& b) { b[25] = 0x02; },    // IPv6 family with IPv4 size
      [](auto& b) { b.push_back(0); },  // length mismatch
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    auto r = mutate(faults[i]);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, qem_common::ErrorKind::InvalidData) << i;
  }
}

// No address translation lies between two loopback sockets, so the mapped address must be exactly
// the endpoint the client was bound to, port included. stund has no IPv6 row because it is started
// on IPv4 addresses only.
TEST(StunClientPeers, MappedAddressIsOurOwnSocketAddress) {
  auto coturn = probes_test::start_coturn();
  ASSERT_EQ(coturn.error, "");
  auto stund = probes_test::start_stund();
  ASSERT_EQ(stund.error, "");
  struct Case {
    const char* name;
    const char* local;
    std::uint16_t port;
  };
  const Case cases[] = {{"coturn v4", "127.0.0.1", coturn.port},
                        {"coturn v6", "::1", coturn.port},
                        {"stund v4", "127.0.0.1", stund.port}};
  for (const auto& c : cases) {
    const auto address = asio::ip::make_address(c.local);
    udp::endpoint bound;
    auto mapped = query(udp::endpoint(address, 0), udp::endpoint(address, c.port), &bound);
    ASSERT_TRUE(mapped) << c.name << ": " << mapped.error().message;
    EXPECT_EQ(*mapped, bound) << c.name;
  }
}

// A responder on loopback that answers each request three times: from its own
// address with a wrong transaction id, from another socket with the right one,
// and finally correctly. Only the last may be taken.
TEST(StunClientAnswers, OnlyOurTransactionFromOurServerIsTaken) {
  asio::io_context io(1);
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket stranger(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto respond = [&](std::span<const std::uint8_t> id, udp::socket& from, const udp::endpoint& to,
                     std::uint8_t last_octet) {
    // XOR-MAPPED-ADDRESS 10.0.0.<last_octet>:7 (address and port xored with the cookie).
    std::vector<std::uint8_t> m = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
    m.insert(m.end(), id.begin(), id.end());
    const std::uint8_t attr[] = {
        0x00,        0x20,        0x00,        0x08,
        0x00,        0x01,        0x21,        0x15,
        0x0a ^ 0x21, 0x00 ^ 0x12, 0x00 ^ 0xa4, static_cast<std::uint8_t>(last_octet ^ 0x42)};
    m.insert(m.end(), std::begin(attr), std::end(attr));
    from.send_to(asio::buffer(m), to);
  };
  // The server socket is bound before this thread starts, so the request cannot be lost. The
  // thread uses blocking calls on two sockets that have no asynchronous work pending, while the
  // main thread runs the client on the context.
  std::thread responder([&] {
    std::uint8_t buf[2048];
    udp::endpoint client;
    const auto n = server.receive_from(asio::buffer(buf), client);
    ASSERT_GE(n, 20u);
    std::vector<std::uint8_t> id(buf + 8, buf + 20);
    auto wrong = id;
    wrong[0] ^= 0xFF;
    respond(wrong, server, client, 1);
    respond(id, stranger, client, 2);
    std::this_thread::yield();
    respond(id, server, client, 3);
  });
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto mapped = run(
      io, stun::binding_query(socket, server.local_endpoint(), "x",
                              {std::chrono::milliseconds(3000), std::chrono::milliseconds(1000)}));
  // Joined before the first ASSERT that can leave the test: destroying a thread that is still
  // joinable would end the whole program.
  responder.join();
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_EQ(*mapped, udp::endpoint(asio::ip::make_address("10.0.0.3"), 7));
}

TEST(StunClientAnswers, SilentServerGetsResendsOfOneTransactionThenTimesOut) {
  asio::io_context io(1);
  // Nobody reads this socket during the query, so the requests pile up in its receive queue and
  // can be counted once the query has ended.
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto result = run(
      io, stun::binding_query(socket, silent.local_endpoint(), "x",
                              {std::chrono::milliseconds(450), std::chrono::milliseconds(100)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, qem_common::ErrorKind::TimedOut);
  EXPECT_EQ(result.error().message, stun::kTimedOut);
  // The loop below reads until the queue is empty; on a blocking socket its last receive would
  // wait for ever instead of returning an error.
  silent.non_blocking(true);
  std::vector<std::vector<std::uint8_t>> ids;
  for (;;) {
    std::uint8_t buf[2048];
    boost::system::error_code ec;
    const auto n = silent.receive(asio::buffer(buf), 0, ec);
    if (ec) break;
    ASSERT_GE(n, 20u);
    ids.emplace_back(buf + 8, buf + 20);
  }
  // A range and not one number, since timers may fire late on a busy machine. Three requests mean
  // at least two resends. They must share one id, so that an answer to an earlier send still
  // matches.
  ASSERT_GE(ids.size(), 3u);
  ASSERT_LE(ids.size(), 6u);
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
}

}  // namespace
