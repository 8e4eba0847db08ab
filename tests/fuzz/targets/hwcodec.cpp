// The hardware-codec record: a record that reads, written in either form and read
// again, is the same record (mc_name is never written, so it is compared as absent).
#include "fuzz_check.hpp"
#include "velmo/common/hwcodec.hpp"

namespace hw = velmo::common::hwcodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = hw::read_config(fuzz::as_text(data, size));
  if (!config) return 0;
  hw::HwCodecConfig want = *config;
  for (auto* list : {&want.ram_encode, &want.ram_decode})
    for (auto& c : *list) c.mc_name.reset();
  const std::string compact = hw::to_compact_json(*config);
  auto from_compact = hw::read_config(compact);
  FUZZ_CHECK(from_compact.has_value() && *from_compact == want, "compact form does not read back");
  auto from_pretty = hw::read_config(hw::to_pretty_json(*config));
  FUZZ_CHECK(from_pretty.has_value() && *from_pretty == want, "pretty form does not read back");
  FUZZ_CHECK(hw::to_compact_json(*from_compact) == compact, "second write differs");
  (void)hw::debug_text(*config);
  return 0;
}
