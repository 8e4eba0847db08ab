#pragma once

// A STUN binding client (RFC 5389): the request codec, the response codec and one
// query over a UDP socket with retransmission. Only what a "which address do you
// see?" question needs: no authentication, no FINGERPRINT, no TCP.
//
// Threading: a query runs on the socket's executor and borrows the socket for its
// whole duration; it honours per-operation cancellation (terminal).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/error.hpp"

namespace qem_common::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderBytes = 20;
inline constexpr std::size_t kTransactionIdBytes = 12;
// A datagram larger than this is no answer of ours (responses carry a few
// attributes); it is read whole and dropped.
inline constexpr std::size_t kMaxMessageBytes = 2048;
// The SOFTWARE attribute is bounded by RFC 5389 to 763 bytes.
inline constexpr std::size_t kMaxSoftwareBytes = 763;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;

inline constexpr std::chrono::seconds kQueryTimeout{10};
inline constexpr std::chrono::seconds kRetransmitInterval{1};

inline constexpr const char* kTimedOut = "STUN binding request timed out";

using TransactionId = std::array<std::uint8_t, kTransactionIdBytes>;

// A transaction id from the system's random source.
TransactionId new_transaction_id();

// A Binding request with a SOFTWARE attribute (padded to four bytes); an empty
// `software` sends none. Longer than kMaxSoftwareBytes is invalid input.
Result<std::vector<std::uint8_t>> encode_binding_request(const TransactionId& id,
                                                         std::string_view software);

struct Message {
  std::uint16_t type = 0;
  TransactionId id{};
  // XOR-MAPPED-ADDRESS when present, else MAPPED-ADDRESS (servers that predate
  // RFC 5389 send only that); unset address when neither came.
  std::optional<boost::asio::ip::udp::endpoint> mapped;
  std::optional<std::uint16_t> error_code;  // class * 100 + number
  std::string error_reason;
  std::string software;
};

// Parses one STUN message; anything that is not a well-formed RFC 5389 message
// (no magic cookie, bad lengths, a truncated attribute, an address of the wrong
// size) is invalid data.
Result<Message> decode_message(std::span<const std::uint8_t> bytes);

struct QueryTiming {
  std::chrono::milliseconds timeout = kQueryTimeout;
  std::chrono::milliseconds retransmit = kRetransmitInterval;
};

// Sends a Binding request from `socket` to `server` at once and again every
// `retransmit` until a success response arrives, and gives the mapped address.
// Only a datagram from exactly `server` whose transaction id is ours is an
// answer; everything else is dropped. An error response is that error; after
// `timeout` without an answer the error is kTimedOut (kind timed out).
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> binding_query(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint server,
    std::string software, QueryTiming timing = {});

}  // namespace qem_common::stun
