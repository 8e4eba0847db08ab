// The updater's allow-list of download addresses (the address comes in the
// version-check reply): an accepted address names one plain file, and a WHATWG
// URL parser reads it as an https address on the release host.
#include "fuzz_check.hpp"
#include "libzandorix/updater/allowlist.hpp"
#include "proxy/whatwg_url.hpp"

namespace updater = libzandorix::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::as_text(data, size);
  const std::string host = "releases.zandorix.test";
  auto name = updater::allowlisted_asset_name(url, host);
  if (!name) return 0;
  FUZZ_CHECK(updater::is_single_file_name(*name), "an accepted address names no plain file");
  for (char c : *name)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control character in a file name");
  auto parsed = qem_common::proxy::detail::parse_whatwg_url(url);
  FUZZ_CHECK(parsed.has_value(), "an accepted address is no URL");
  FUZZ_CHECK(parsed->scheme == "https" && parsed->host == host, "accepted off the release host");
  FUZZ_CHECK(!parsed->port || *parsed->port == 443, "accepted on another port");
  return 0;
}
