// Decoding Data::SyncConfig content: once the decoded records are dropped, a
// probe reading the heap finds nothing of the secret key, the passwords or the
// PIN (no growth block of a byte vector, no moved-from text).

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "heap_scan.hpp"
#include "libzandorix/ipc/records/config_records.hpp"
#include "qem_common/json/reader.hpp"

namespace {

using namespace libzandorix::ipc;
using test_support::HeapScan;
using test_support::count_pieces;

class SyncConfigMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = scan_.random_bytes(64);
    // A short public half: its own growth blocks do not happen to cover the
    // secret half's freed ones.
    public_key_ = scan_.random_bytes(2);
    password_ = scan_.marker(48);
    pin_ = scan_.marker(48);
    proxy_password_ = scan_.marker(48);
    // The content, built in the scanner's own mapping.
    constexpr std::size_t kRoom = 2048;
    char* text = scan_.room(kRoom);
    std::size_t n = 0;
    const auto put = [&](std::string_view s) {
      for (char c : s) text[n++] = c;
    };
    const auto put_bytes = [&](std::span<const unsigned char> bytes) {
      put("[");
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        char digits[8];
        const int len = std::snprintf(digits, sizeof digits, "%s%u", i ? "," : "", bytes[i]);
        put(std::string_view(digits, static_cast<std::size_t>(len)));
      }
      put("]");
    };
    put(R"([{"password":")");
    put(password_);
    put(R"(","key_pair":[)");
    put_bytes(key_);
    put(",");
    put_bytes(public_key_);
    put(R"(]},{"unlock_pin":")");
    put(pin_);
    put(R"(","socks":{"proxy":"socks5://127.0.0.1:1","username":"u","password":")");
    put(proxy_password_);
    put(R"("}}])");
    text_ = std::string_view(text, n);
  }

  std::string_view key_text() const {
    return {reinterpret_cast<const char*>(key_.data()), key_.size()};
  }

  void expect_nothing_left() const {
    EXPECT_EQ(count_pieces(scan_, (key_text())), 0u) << "secret key";
    EXPECT_EQ(count_pieces(scan_, (password_)), 0u) << "permanent password";
    EXPECT_EQ(count_pieces(scan_, (pin_)), 0u) << "unlock PIN";
    EXPECT_EQ(count_pieces(scan_, (proxy_password_)), 0u) << "proxy password";
  }

  HeapScan scan_{8192};
  std::span<const unsigned char> key_;
  std::span<const unsigned char> public_key_;
  std::string_view password_;
  std::string_view pin_;
  std::string_view proxy_password_;
  std::string_view text_;
};

TEST_F(SyncConfigMemoryTest, StreamingDecode_LeavesNoSecretOnceDropped) {
  {
    qem_common::json::Reader r(text_);
    auto records = parse_config_records(r);
    ASSERT_TRUE(records.has_value());
    ASSERT_TRUE(records->has_value());
    // The records hold the secrets while they live.
    EXPECT_EQ((*records)->first.key_pair.secret_key.view(), key_text());
    EXPECT_EQ((*records)->second.unlock_pin, pin_);
    EXPECT_GE(count_pieces(scan_, (key_text())), 1u);
    // Copied, moved and assigned over, as the sync handler does with them.
    ConfigRecords copy = **records;
    ConfigRecords moved = std::move(copy);
    moved = ConfigRecords{};
  }
  expect_nothing_left();
}

TEST_F(SyncConfigMemoryTest, BufferedDecode_LeavesNoSecretOnceDropped) {
  {
    qem_common::json::Reader r(text_);
    auto value = r.parse_value();
    ASSERT_TRUE(value.has_value());
    auto records = read_config_records_content(std::move(*value));
    ASSERT_TRUE(records.has_value());
    ASSERT_TRUE(records->has_value());
    EXPECT_EQ((*records)->first.key_pair.secret_key.view(), key_text());
    EXPECT_EQ((*records)->first.password, password_);
  }
  expect_nothing_left();
}

}  // namespace
