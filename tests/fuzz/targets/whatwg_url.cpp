// WHATWG URLs: a parsed URL serialises to a text that parses to the same URL and
// serialises to the same text.
#include "fuzz_check.hpp"
#include "proxy/whatwg_url.hpp"

using qem_common::proxy::detail::parse_whatwg_url;
using qem_common::proxy::detail::WhatwgUrl;

namespace {
bool same(const WhatwgUrl& a, const WhatwgUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.path == b.path &&
         a.opaque_path == b.opaque_path && a.query == b.query && a.fragment == b.fragment;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = parse_whatwg_url(fuzz::as_text(data, size));
  if (!url) return 0;
  const std::string text = url->serialize();
  auto again = parse_whatwg_url(text);
  FUZZ_CHECK(again.has_value(), "serialised URL does not parse");
  FUZZ_CHECK(same(*url, *again), "serialised URL parses to another URL");
  FUZZ_CHECK(again->serialize() == text, "serialisation is not stable");
  return 0;
}
