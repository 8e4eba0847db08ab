#pragma once

// The message of the rendezvous protocol, in the Protocol Buffers wire format (proto3
// rules), with its 24 payload messages and the records nested in them.
//
// Every message is a plain value: its members, at their defaults when absent on the
// wire, plus the fields a reader met and did not recognise, which are written back
// after the known ones. A nested message that may be absent is an std::optional; a
// choice between two fields is an std::variant whose std::monostate means unset.
//
// Reading differs from common protocol-buffer runtimes on purpose: a second
// occurrence of a nested message replaces the first instead of merging into it, an
// int32 outside the signed 32-bit range and a uint32 above 32 bits fail the parse,
// and a choice member is written after the other fields of its message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qem_common/error.hpp"

namespace qem_common::rendezvous {

using Bytes = std::vector<std::uint8_t>;

// A field the reader did not recognise: an unknown number, or a known number with
// another wire type. Groups are skipped and not kept.
struct UnknownField {
  enum class Wire : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };
  std::uint32_t number = 0;
  Wire wire = Wire::Varint;
  // Varint, Fixed64 and Fixed32 values.
  std::uint64_t value = 0;
  // LengthDelimited content.
  Bytes bytes;
  bool operator==(const UnknownField&) const = default;
};

// In the order read; written back in that order.
using UnknownFields = std::vector<UnknownField>;

// The fields of a record outside RendezvousMessage (such as the signed key-exchange
// parameters), in the order read, by the same rules as a message's: a tag of at
// most 32 bits with a field number above 0 and a wire type of 0 to 5, varints of
// at most 10 bytes, lengths within the input, groups skipped whole and not kept
// (the end-group tag's number is not compared), a lone end-group tag refused.
// Unlike a message's reading, a group must be closed within the input. A parse
// error has the kind invalid data.
Result<UnknownFields> read_fields(std::span<const std::uint8_t> bytes);

// Messages the system fills or inspects.

struct ConfigUpdate {
  std::int32_t serial = 0;                      // 1
  std::vector<std::string> rendezvous_servers;  // 2
  UnknownFields unknown_fields;
  bool operator==(const ConfigUpdate&) const = default;
};

struct TestNatRequest {
  std::int32_t serial = 0;  // 1
  UnknownFields unknown_fields;
  bool operator==(const TestNatRequest&) const = default;
};

struct TestNatResponse {
  std::int32_t port = 0;            // 1
  std::optional<ConfigUpdate> cu;   // 2
  UnknownFields unknown_fields;
  bool operator==(const TestNatResponse&) const = default;
};

struct KeyExchange {
  std::vector<Bytes> keys;   // 1
  std::uint32_t version = 0; // 2
  Bytes signed_params;       // 3
  UnknownFields unknown_fields;
  bool operator==(const KeyExchange&) const = default;
};

struct HttpHeader {
  std::string name;   // 1
  std::string value;  // 2
  UnknownFields unknown_fields;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpProxyRequest {
  std::string method;               // 1
  std::string path;                 // 2
  std::vector<HttpHeader> headers;  // 3
  Bytes body;                       // 4
  UnknownFields unknown_fields;
  bool operator==(const HttpProxyRequest&) const = default;
};

struct HttpProxyResponse {
  std::int32_t status = 0;          // 1
  std::vector<HttpHeader> headers;  // 2
  Bytes body;                       // 3
  std::string error;                // 4
  UnknownFields unknown_fields;
  bool operator==(const HttpProxyResponse&) const = default;
};

struct TextRecord {
  std::string text;  // 1
  UnknownFields unknown_fields;
  bool operator==(const TextRecord&) const = default;
};

struct Int64Record {
  std::int64_t value = 0;  // 1
  UnknownFields unknown_fields;
  bool operator==(const Int64Record&) const = default;
};

// Payloads the system neither builds nor reads; members are named after their field
// numbers.

struct RendezvousPayload06 {
  std::string f1;
  std::int32_t f2 = 0;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload06&) const = default;
};

struct RendezvousPayload07 {
  bool f2 = false;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload07&) const = default;
};

struct RendezvousPayload08 {
  std::string f1;
  std::int32_t f2 = 0;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::string f6;
  std::int32_t f7 = 0;
  bool f8 = false;
  std::int32_t f9 = 0;
  Bytes f10;
  std::string f11;
  std::string f12;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload08&) const = default;
};

struct RendezvousPayload09 {
  Bytes f1;
  std::string f2;
  std::int32_t f3 = 0;
  std::int32_t f4 = 0;
  bool f5 = false;
  std::int32_t f6 = 0;
  Bytes f7;
  std::optional<Int64Record> f8;
  std::optional<TextRecord> f9;
  std::string f10;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload09&) const = default;
};

struct RendezvousPayload10 {
  Bytes f1;
  std::string f2;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::int32_t f6 = 0;
  Bytes f7;
  std::string f8;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload10&) const = default;
};

struct RendezvousPayload11 {
  Bytes f1;
  Bytes f2;
  std::int32_t f3 = 0;
  std::string f4;
  // Field 5 (int32) or field 6 (bool).
  std::variant<std::monostate, std::int32_t, bool> choice;
  std::string f7;
  std::int32_t f8 = 0;
  bool f9 = false;
  std::int32_t f10 = 0;
  Bytes f11;
  std::string f12;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload11&) const = default;
};

struct RendezvousPayload12 {
  Bytes f1;
  std::string f2;
  Bytes f3;
  std::optional<Int64Record> f4;
  std::optional<TextRecord> f5;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload12&) const = default;
};

struct RendezvousPayload13 {
  Bytes f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  std::string f5;
  Bytes f6;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload13&) const = default;
};

struct RendezvousPayload15 {
  std::string f1;
  Bytes f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload15&) const = default;
};

struct RendezvousPayload16 {
  std::int32_t f1 = 0;
  std::int32_t f2 = 0;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload16&) const = default;
};

struct RendezvousPayload18 {
  std::string f1;
  std::string f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  std::string f6;
  std::int32_t f7 = 0;
  std::string f8;
  std::optional<Int64Record> f9;
  std::optional<TextRecord> f10;
  std::string f11;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload18&) const = default;
};

struct RendezvousPayload19 {
  Bytes f1;
  std::string f2;
  std::string f3;
  // Field 4 (string) or field 5 (bytes).
  std::variant<std::monostate, std::string, Bytes> choice;
  std::string f6;
  std::string f7;
  std::int32_t f9 = 0;
  Bytes f10;
  std::int32_t f11 = 0;
  std::string f12;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload19&) const = default;
};

struct RendezvousPayload22 {
  std::string f1, f2, f3, f4, f5, f6, f7;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload22&) const = default;
};

struct RendezvousPayload23 {
  std::string f1;
  std::vector<std::string> f2;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload23&) const = default;
};

struct RendezvousPayload24 {
  Bytes f1;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload24&) const = default;
};

struct RendezvousPayload29 {
  std::string f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  UnknownFields unknown_fields;
  bool operator==(const RendezvousPayload29&) const = default;
};

// Most messages that may be open at once while reading, the payload counting as the
// first; groups that are skipped count as well.
inline constexpr int kMaxNesting = 100;

class RendezvousMessage {
 public:
  // The choice of payload: alternative i travels in field i + 5 (so fields 17 and 26,
  // both TextRecord, stay distinct); std::monostate means no payload.
  using Payload = std::variant<std::monostate, RendezvousPayload06, RendezvousPayload07,
                               RendezvousPayload08, RendezvousPayload09, RendezvousPayload10,
                               RendezvousPayload11, RendezvousPayload12, RendezvousPayload13,
                               ConfigUpdate, RendezvousPayload15, RendezvousPayload16, TextRecord,
                               RendezvousPayload18, RendezvousPayload19, TestNatRequest,
                               TestNatResponse, RendezvousPayload22, RendezvousPayload23,
                               RendezvousPayload24, KeyExchange, TextRecord, HttpProxyRequest,
                               HttpProxyResponse, RendezvousPayload29>;
  static constexpr std::uint32_t kFirstPayloadField = 6;
  static constexpr std::uint32_t kLastPayloadField = 29;

  Payload payload;
  UnknownFields unknown_fields;

  // The field number of the payload, 0 when there is none.
  std::uint32_t payload_field() const {
    return payload.index() == 0 ? 0 : static_cast<std::uint32_t>(payload.index()) + 5;
  }

  // The payload of field `Field`, or null when another (or none) is set.
  template <std::uint32_t Field>
  auto* get_if() {
    static_assert(Field >= kFirstPayloadField && Field <= kLastPayloadField);
    return std::get_if<Field - 5>(&payload);
  }
  template <std::uint32_t Field>
  const auto* get_if() const {
    static_assert(Field >= kFirstPayloadField && Field <= kLastPayloadField);
    return std::get_if<Field - 5>(&payload);
  }
  // Sets field `Field`'s payload, replacing whatever payload was set.
  template <std::uint32_t Field, class... Args>
  auto& emplace(Args&&... args) {
    static_assert(Field >= kFirstPayloadField && Field <= kLastPayloadField);
    return payload.emplace<Field - 5>(std::forward<Args>(args)...);
  }

  // The payloads the system uses, by name.
  static constexpr std::uint32_t kConfigUpdate = 14;
  static constexpr std::uint32_t kTestNatRequest = 20;
  static constexpr std::uint32_t kTestNatResponse = 21;
  static constexpr std::uint32_t kKeyExchange = 25;
  static constexpr std::uint32_t kHttpProxyRequest = 27;
  static constexpr std::uint32_t kHttpProxyResponse = 28;

  const TestNatRequest* test_nat_request() const { return get_if<kTestNatRequest>(); }
  const TestNatResponse* test_nat_response() const { return get_if<kTestNatResponse>(); }
  const KeyExchange* key_exchange() const { return get_if<kKeyExchange>(); }
  const HttpProxyRequest* http_proxy_request() const { return get_if<kHttpProxyRequest>(); }
  const HttpProxyResponse* http_proxy_response() const { return get_if<kHttpProxyResponse>(); }
  const ConfigUpdate* config_update() const { return get_if<kConfigUpdate>(); }
  void set_test_nat_request(TestNatRequest m) { emplace<kTestNatRequest>(std::move(m)); }
  void set_test_nat_response(TestNatResponse m) { emplace<kTestNatResponse>(std::move(m)); }
  void set_key_exchange(KeyExchange m) { emplace<kKeyExchange>(std::move(m)); }
  void set_http_proxy_request(HttpProxyRequest m) { emplace<kHttpProxyRequest>(std::move(m)); }
  void set_http_proxy_response(HttpProxyResponse m) { emplace<kHttpProxyResponse>(std::move(m)); }
  void set_config_update(ConfigUpdate m) { emplace<kConfigUpdate>(std::move(m)); }

  // The wire form, sized exactly: the payload's tag, length and fields, then the
  // unknown fields. The error exists only for an internal size mismatch.
  Result<Bytes> write_to() const;

  // Reads one whole message from `bytes` (no length prefix). A parse error (kind
  // invalid data) gives no message at all.
  static Result<RendezvousMessage> merge_from(std::span<const std::uint8_t> bytes);

  bool operator==(const RendezvousMessage&) const = default;
};

}  // namespace qem_common::rendezvous
