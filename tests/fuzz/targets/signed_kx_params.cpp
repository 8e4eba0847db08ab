// Signed key-exchange parameters (after the signature is opened): a record that
// parses, written again in its plain form (key, then version), parses to the same
// values; a text without the prefix never parses.
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "libzandorix/common/key_exchange.hpp"

namespace common = libzandorix::common;

namespace {
void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto params = common::parse_signed_kx_params(in);
  const auto& prefix = common::kSignedParamsPrefix;
  if (size < prefix.size() || std::memcmp(data, prefix.data(), prefix.size()) != 0) {
    FUZZ_CHECK(!params, "parsed without the prefix");
    return 0;
  }
  if (!params) return 0;
  std::vector<std::uint8_t> written(prefix.begin(), prefix.end());
  written.push_back(0x0A);
  varint(written, params->public_key.size());
  written.insert(written.end(), params->public_key.begin(), params->public_key.end());
  written.push_back(0x10);
  varint(written, params->version);
  auto again = common::parse_signed_kx_params(std::span<const std::uint8_t>(written));
  FUZZ_CHECK(again.has_value(), "a written record does not parse");
  FUZZ_CHECK(again->public_key == params->public_key && again->version == params->version,
             "a written record parses to other values");
  return 0;
}
