// Replies of the software-version check: a reply that parses gives a url that,
// written back as {"url":...}, parses to the same url.
#include "fuzz_check.hpp"
#include "libzandorix/common/version_check.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = libzandorix::common::parse_version_check_response(fuzz::as_text(data, size));
  if (!url) return 0;
  qem_common::json::Output out;
  out.append("{\"url\":");
  qem_common::json::write_string(out, *url);
  out.push_back('}');
  auto again = libzandorix::common::parse_version_check_response(out.view());
  FUZZ_CHECK(again.has_value() && *again == *url, "a written reply reads another url");
  return 0;
}
