// A configuration sync may carry keys and passwords: decoding it must leave no
// copy of them in freed memory, whichever order its members come in. The secrets
// here ride in members that no record field reads, so that the only copies are
// those of the JSON reader itself (its unescaping buffer and, with the content
// before the tag, the buffered content).

#include <gtest/gtest.h>

#include <string>

#include "heap_probe.hpp"
#include "libzandorix/ipc/data.hpp"

namespace {

using libzandorix::ipc::Data;
using libzandorix::ipc::decode_message;

heap_probe::Masked secret(unsigned seed) {
  return heap_probe::mask_of(64, 0xC3, [seed](std::size_t i) {
    return static_cast<std::uint8_t>('a' + (i * 11 + seed * 5 + i * i * 3) % 26);
  });
}

TEST(SyncConfigWipeTest, DecodingLeavesNoSecretInFreedMemory) {
  const auto a = secret(1);
  const auto b = secret(2);
  const std::string content = R"([{"id":"123456789","x-secret":)" +
                              heap_probe::escaped_json_string(a) +
                              R"(,"key_pair":[[1,2,3],[4,5]]},{"rendezvous_server":"rs","x":[)" +
                              heap_probe::escaped_json_string(b) + R"(]}])";
  const std::string docs[] = {
      R"({"c":)" + content + R"(,"t":"SyncConfig"})",  // buffered before the tag
      R"({"t":"SyncConfig","c":)" + content + "}",     // read in place
      R"(["SyncConfig",)" + content + "]",
  };
  for (const auto& doc : docs) {
    {
      auto d = decode_message(doc);
      ASSERT_TRUE(d.has_value()) << doc;
      ASSERT_TRUE(std::holds_alternative<Data::SyncConfig>(d->value)) << doc;
    }
    EXPECT_FALSE(heap_probe::heap_holds(a, 16, 48)) << doc;
    EXPECT_FALSE(heap_probe::heap_holds(b, 16, 48)) << doc;
  }
}

}  // namespace
