// HTTP reply heads of the proxy exchange, which are parsed again each time more
// bytes arrive: a head that parses complete parses without error at every shorter
// length, and a prefix that is already complete gives the result of the whole.
//
// Input: one byte for the number of header slots, then the head.
#include "fuzz_check.hpp"
#include "qem_common/proxy/http_response_head.hpp"

using qem_common::proxy::parse_response_head;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t slots = data[0] % 20;
  const std::string_view head = fuzz::as_text(data + 1, size - 1);
  const auto whole = parse_response_head(head, slots);
  if (whole) FUZZ_CHECK(whole->header_count <= slots, "more headers than slots");
  // Prefixes: all of them for short heads, a spread for long ones.
  const std::size_t step = head.size() <= 512 ? 1 : head.size() / 256;
  for (std::size_t n = 0; n < head.size(); n += step) {
    const auto part = parse_response_head(head.substr(0, n), slots);
    if (whole && whole->complete)
      FUZZ_CHECK(part.has_value(), "a prefix of a good head is refused");
    if (part && part->complete) {
      FUZZ_CHECK(whole.has_value() && whole->complete, "complete prefix, incomplete whole");
      FUZZ_CHECK(whole->code == part->code && whole->header_count == part->header_count,
                 "complete prefix reads other than the whole");
    }
    if (part && part->code && whole)
      FUZZ_CHECK(whole->code == part->code, "status code changed as bytes arrived");
  }
  return 0;
}
