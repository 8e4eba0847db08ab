// Trusted-device lists: a list that reads, written and read again, is the same
// list, and the written form is stable.
#include "fuzz_check.hpp"
#include "qem_common/config/trusted_device.hpp"

using qem_common::config::TrustedDevice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = TrustedDevice::list_from_json(fuzz::as_text(data, size));
  if (!list) return 0;
  const std::string json = TrustedDevice::list_to_json(*list);
  auto again = TrustedDevice::list_from_json(json);
  FUZZ_CHECK(again.has_value(), "written list does not read");
  FUZZ_CHECK(*again == *list, "read, write, read changed the list");
  FUZZ_CHECK(TrustedDevice::list_to_json(*again) == json, "second write differs");
  return 0;
}
