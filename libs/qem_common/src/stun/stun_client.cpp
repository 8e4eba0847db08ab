/*
 * Asks a STUN server which address and port it sees for a local UDP socket. binding_query() draws
 * a random transaction id, encodes one request and resends it at intervals until a matching answer
 * arrives or the deadline passes. Each datagram from the server goes through decode_message(),
 * which checks the framing and collects the attributes, using read_address() for mapped addresses.
 * The socket is the caller's and is switched to non-blocking mode, so nothing else should be
 * reading from it during a query.
 */
#include "qem_common/stun/stun_client.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>

namespace qem_common::stun {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Network byte order, high byte first: 0x0102 is written as 01 02.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Does no bounds check: the caller must have made sure that at + 1 lies inside b.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

std::unexpected<Error> invalid(std::string_view what) {
  return make_error(ErrorKind::InvalidData, fmt::format("invalid STUN message: {}", what));
}

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS share their layout: a reserved byte, the
// family, the port and the address; the XOR form masks port and address with the
// magic cookie (and, for IPv6, the transaction id).
Result<udp::endpoint> read_address(std::span<const std::uint8_t> v, bool xored,
                                   const std::array<std::uint8_t, 16>& mask) {
  // The family and port take up the first four bytes, so they must be there before either is read.
  if (v.size() < 4) return invalid("short address attribute");
  const std::uint8_t family = v[1];
  std::uint16_t port = get16(v, 2);
  // XOR undoes itself, so applying the mask again restores the port; it uses the upper half of the
  // cookie.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() != 8) return invalid("IPv4 address attribute of the wrong size");
    asio::ip::address_v4::bytes_type a;
    // Four bytes reach only the cookie part of the mask; the IPv6 branch below uses all 16,
    // transaction id included.
    for (std::size_t i = 0; i < 4; ++i)
      a[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return udp::endpoint(asio::ip::address_v4(a), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return invalid("IPv6 address attribute of the wrong size");
    asio::ip::address_v6::bytes_type a;
    for (std::size_t i = 0; i < 16; ++i)
      a[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return udp::endpoint(asio::ip::address_v6(a), port);
  }
  return invalid("unknown address family");
}

}  // namespace

TransactionId new_transaction_id() {
  TransactionId id;
  // sodium_init is idempotent and thread-safe; a failure (no random source) would
  // leave randombytes unusable, which the whole process depends on anyway.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(id.data(), id.size());
  return id;
}

Result<std::vector<std::uint8_t>> encode_binding_request(const TransactionId& id,
                                                         std::string_view software) {
  // Checked first, so the lengths below fit their 16-bit fields.
  if (software.size() > kMaxSoftwareBytes) {
    return make_error(ErrorKind::InvalidInput, "STUN software text longer than 763 bytes");
  }
  std::vector<std::uint8_t> out;
  // Attributes are padded to four bytes: 5 bytes of text give padded 8 and body 12. The header
  // carries 12, but the attribute's own length stays 5. Empty text leaves the attribute out, and
  // the body is 0.
  const std::size_t padded = (software.size() + 3) / 4 * 4;
  const std::size_t body = software.empty() ? 0 : 4 + padded;
  out.reserve(kHeaderBytes + body);
  put16(out, kBindingRequest);
  put16(out, static_cast<std::uint16_t>(body));
  put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  if (!software.empty()) {
    put16(out, kAttrSoftware);
    put16(out, static_cast<std::uint16_t>(software.size()));
    out.insert(out.end(), software.begin(), software.end());
    // Fills the padding after the text with zeros.
    out.resize(kHeaderBytes + body, 0);
  }
  return out;
}

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) return invalid("shorter than its header");
  const std::uint16_t type = get16(bytes, 0);
  // The top two bits of a STUN message are zero, which tells it from other traffic on the same
  // port.
  if ((type & 0xC000) != 0) return invalid("not a STUN message");
  const std::size_t length = get16(bytes, 2);
  // The length field leaves out the header and must match the datagram exactly, so trailing bytes
  // are refused as well as missing ones.
  if (length % 4 != 0 || kHeaderBytes + length != bytes.size()) return invalid("length mismatch");
  if (get32(bytes, 4) != kMagicCookie) return invalid("no magic cookie");

  Message m;
  m.type = type;
  std::copy_n(bytes.begin() + 8, kTransactionIdBytes, m.id.begin());
  std::array<std::uint8_t, 16> mask{};
  // Cookie bytes go in from high to low, with shifts of 24, 16, 8 and 0, and the transaction id
  // fills the other 12 places.
  for (std::size_t i = 0; i < 4; ++i)
    mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(m.id.begin(), m.id.end(), mask.begin() + 4);

  std::optional<udp::endpoint> xor_mapped, mapped;
  std::size_t at = kHeaderBytes;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return invalid("truncated attribute header");
    const std::uint16_t attr = get16(bytes, at);
    const std::size_t len = get16(bytes, at + 2);
    const std::size_t padded = (len + 3) / 4 * 4;
    // Compared by subtraction from what is left, so a large length cannot carry the sum past the
    // end. Passing this also keeps at within bytes.size() after the step at the bottom of the
    // loop.
    if (bytes.size() - at - 4 < padded) return invalid("truncated attribute");
    // The value has the unpadded length, while the loop advances by the padded one: length 5 gives
    // a 5-byte value and a step of 12.
    const auto value = bytes.subspan(at + 4, len);
    // The first occurrence of an attribute counts (RFC 5389, 15).
    switch (attr) {
      case kAttrXorMappedAddress:
        if (!xor_mapped) {
          auto a = read_address(value, true, mask);
          if (!a) return std::unexpected(a.error());
          xor_mapped = *a;
        }
        break;
      case kAttrMappedAddress:
        if (!mapped) {
          auto a = read_address(value, false, mask);
          // A malformed plain address fails the whole message, even when an XOR address was
          // already read.
          if (!a) return std::unexpected(a.error());
          mapped = *a;
        }
        break;
      case kAttrErrorCode:
        if (!m.error_code) {
          if (value.size() < 4) return invalid("short error code");
          // Class 3 to 6 and number 0 to 99 (RFC 5389, 15.6): codes 300 to 699.
          const int error_class = value[2] & 0x07;
          const int number = value[3];
          if (error_class < 3 || error_class > 6 || number > 99)
            return invalid("malformed error code");
          // Class 4 with number 20 gives 420; the rest of the value is the reason text.
          m.error_code = static_cast<std::uint16_t>(error_class * 100 + number);
          m.error_reason.assign(value.begin() + 4, value.end());
        }
        break;
      case kAttrSoftware:
        if (m.software.empty()) m.software.assign(value.begin(), value.end());
        break;
      default:
        break;  // comprehension-required attributes only matter to a server
    }
    at += 4 + padded;
  }
  // The XOR form wins whatever the order of the attributes. Having neither is no decoding error;
  // binding_query() decides what that means.
  m.mapped = xor_mapped ? xor_mapped : mapped;
  return m;
}

asio::awaitable<Result<udp::endpoint>> binding_query(udp::socket& socket, udp::endpoint server,
                                                     std::string software, QueryTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;

  const TransactionId id = new_transaction_id();
  // Encoded once: every resend carries the same id, so a late answer to an earlier send still
  // counts.
  auto request = encode_binding_request(id, software);
  if (!request) co_return std::unexpected(request.error());

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto deadline = Clock::now() + timing.timeout;
  // One byte more than the limit, so an oversized datagram shows up as n > kMaxMessageBytes
  // instead of being cut to a size that looks valid.
  std::vector<std::uint8_t> buffer(kMaxMessageBytes + 1);
  // The receive loop below ends on would_block; on a blocking socket it would hold up the thread
  // instead.
  socket.non_blocking(true);

  while (Clock::now() < deadline) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(*request), server, 0, ec);
    // A send that fails now (no route yet, a full buffer, an ICMP error reported
    // by the previous datagram) may work at the next interval.
    const auto next_send = std::min(deadline, Clock::now() + timing.retransmit);
    while (Clock::now() < next_send) {
      // Set to the same point on every pass, so unrelated datagrams cannot put off the next send.
      timer.expires_at(next_send);
      // Waiting for readability rather than receiving: a receive that loses the
      // race would drop the datagram it already took.
      auto outcome = co_await (
          socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1) break;  // time to send again, or the deadline
      if (auto [wait_ec] = std::get<0>(outcome); wait_ec) {
        co_return make_error(ErrorKind::Other, wait_ec.message());
      }
      // Drains everything queued, since one readiness event can stand for several datagrams.
      for (;;) {
        udp::endpoint from;
        const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) break;  // an ICMP error of an earlier send: keep waiting for the server
        if (from != server || n > kMaxMessageBytes) continue;
        auto message = decode_message(std::span(buffer.data(), n));
        // Undecodable datagrams and answers to other transactions are dropped without ending the
        // query.
        if (!message || message->id != id) continue;
        if (message->type == kBindingError) {
          // An error answer with our id is final and is not retried; the code is shown as 0 if the
          // server sent none.
          co_return make_error(ErrorKind::Other,
                               fmt::format("STUN server returned error {} {}",
                                           message->error_code.value_or(0), message->error_reason));
        }
        if (message->type != kBindingSuccess) continue;
        if (!message->mapped) {
          co_return make_error(ErrorKind::InvalidData, "STUN response without a mapped address");
        }
        co_return *message->mapped;
      }
    }
  }
  co_return make_error(ErrorKind::TimedOut, kTimedOut);
}

}  // namespace qem_common::stun
