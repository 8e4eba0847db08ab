// STUN messages: any datagram decodes or is refused without harm, and a decoded
// message keeps its SOFTWARE and reason within the datagram's bounds; a Binding
// request we write decodes to its own type, transaction id and SOFTWARE text.
//
// Input: bit 0 of the first byte picks the form: the rest as a received datagram,
// or the first 12 bytes as a transaction id and the rest as the SOFTWARE text.
#include <algorithm>

#include "fuzz_check.hpp"
#include "qem_common/stun/stun_client.hpp"

namespace stun = qem_common::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (!(data[0] & 1)) {
    auto message = stun::decode_message(rest);
    if (!message) return 0;
    FUZZ_CHECK(rest.size() >= stun::kHeaderBytes, "a message shorter than its header");
    FUZZ_CHECK(message->software.size() + message->error_reason.size() <= rest.size(),
               "texts longer than the datagram");
    FUZZ_CHECK(std::equal(message->id.begin(), message->id.end(), rest.begin() + 8),
               "transaction id not the datagram's");
    return 0;
  }
  if (rest.size() < stun::kTransactionIdBytes) return 0;
  stun::TransactionId id;
  std::copy_n(rest.begin(), id.size(), id.begin());
  const std::string_view software = fuzz::as_text(rest.data() + id.size(), rest.size() - id.size());
  auto request = stun::encode_binding_request(id, software);
  if (!request) {
    FUZZ_CHECK(software.size() > stun::kMaxSoftwareBytes, "a request within bounds refused");
    return 0;
  }
  FUZZ_CHECK(request->size() % 4 == 0, "request not padded to four bytes");
  auto decoded = stun::decode_message(*request);
  FUZZ_CHECK(decoded.has_value(), "our own request does not decode");
  FUZZ_CHECK(decoded->type == stun::kBindingRequest && decoded->id == id, "type or id changed");
  FUZZ_CHECK(decoded->software == software, "SOFTWARE changed");
  return 0;
}
