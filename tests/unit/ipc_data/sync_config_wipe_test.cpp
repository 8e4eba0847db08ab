// A configuration sync may carry keys and passwords: decoding it must leave no
// copy of them in freed memory, whichever order its members come in. The secrets
// here ride in members that no record field reads, so that the only copies are
// those of the JSON reader itself (its unescaping buffer and, with the content
// before the tag, the buffered content).

#include <gtest/gtest.h>

#include <string>

#include "heap_scan.hpp"
#include "libzandorix/ipc/data.hpp"

namespace {

using libzandorix::ipc::Data;
using libzandorix::ipc::decode_message;

// Copies of bytes 16 to 48 of a 64-byte secret (the allocator may write its own
// links over the first bytes of a freed block).
std::size_t copies(const test_support::HeapScan& scan, std::string_view secret) {
  return scan.count(secret.substr(16, 32));
}

TEST(SyncConfigWipeTest, DecodingLeavesNoSecretInFreedMemory) {
  test_support::HeapScan scan;
  const std::string_view a = scan.marker(64);
  const std::string_view b = scan.marker(64);
  const std::string content = R"([{"id":"123456789","x-secret":)" +
                              test_support::escaped_json_string(a) +
                              R"(,"key_pair":[[1,2,3],[4,5]]},{"rendezvous_server":"rs","x":[)" +
                              test_support::escaped_json_string(b) + R"(]}])";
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
    EXPECT_EQ(copies(scan, a), 0u) << doc;
    EXPECT_EQ(copies(scan, b), 0u) << doc;
  }
}

}  // namespace
