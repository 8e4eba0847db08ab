/*
 * Checks how a list of network interfaces becomes a device ID: the first entry with a usable
 * hardware address is chosen, its last four bytes are cut to a 29-bit number, and that number is
 * written in decimal, unless a host name is allowed and readable. The selection and number rules
 * are tested directly on hand-built entries. The DeviceIdTest cases run the whole path through a
 * fake interface source that is put in place for the length of a test. The last test reads the
 * real system and compares it with what the kernel publishes.
 */
#include "qem_common/config/device_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "macsys/interfaces.hpp"
#include "qem_common/log.hpp"

namespace {

namespace device_id = qem_common::config::device_id;
using macsys::InterfaceAddress;
using Mac = std::array<std::uint8_t, 6>;

// A macOS link-layer entry laid out as the system does: the name, then the address,
// in the 12-byte data area.
InterfaceAddress dl(std::string name, const std::vector<std::uint8_t>& addr,
                    std::uint8_t sa_len = 20) {
  InterfaceAddress e;
  e.kind = InterfaceAddress::Kind::LinkDl;
  e.name = name;
  // 20 is the shortest length the selection accepts; the table passes 19 to have an entry skipped.
  e.sa_len = sa_len;
  e.name_len = static_cast<std::uint8_t>(name.size());
  e.addr_len = static_cast<std::uint8_t>(addr.size());
  std::size_t at = 0;
  for (char c : name) {
    // Bytes beyond the data area are dropped, while name_len and addr_len still state the full
    // lengths.
    if (at < e.data.size()) e.data[at++] = static_cast<std::uint8_t>(c);
  }
  for (std::uint8_t b : addr) {
    if (at < e.data.size()) e.data[at++] = b;
  }
  return e;
}

InterfaceAddress packet(std::string name, const std::vector<std::uint8_t>& addr) {
  InterfaceAddress e;
  e.kind = InterfaceAddress::Kind::LinkPacket;
  e.name = std::move(name);
  e.addr_len = static_cast<std::uint8_t>(addr.size());
  // Here the address starts at the first byte of data and the name is kept outside it, so a long
  // name takes no room from the address.
  std::copy_n(addr.begin(), std::min<std::size_t>(addr.size(), 8), e.data.begin());
  return e;
}

// The kind keeps its default, which has to be something other than the two link-layer kinds for
// the tables to work.
InterfaceAddress inet(std::string name) {
  InterfaceAddress e;
  e.name = std::move(name);
  return e;
}

const std::vector<std::uint8_t> kMacA = {0x3c, 0x22, 0xfb, 0x12, 0x34, 0x56};
const std::vector<std::uint8_t> kMacB = {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03};
// Six bytes long on purpose, so that it is refused for being zero and not for its length.
const std::vector<std::uint8_t> kZero = {0, 0, 0, 0, 0, 0};

Mac mac_of(const std::vector<std::uint8_t>& v) {
  Mac m{};
  // Reads exactly six bytes, so v must hold at least that many.
  std::copy_n(v.begin(), 6, m.begin());
  return m;
}

struct SelectCase {
  const char* what;
  std::vector<InterfaceAddress> list;
  std::optional<Mac> expected;
};

TEST(DeviceIdRuleTest, SelectsFirstQualifyingLinkLayerEntry) {
  // For macOS entries the name must leave more than six bytes of the 12: awdl0 uses 5 + 6 = 11 and
  // is taken, while utun10 uses 6 + 6 = 12 and is passed over. An address length below six is
  // accepted there, as with en0, whose sixth byte is the zero lying after the five given. Linux
  // entries need the full six.
  const SelectCase cases[] = {
      {"empty list", {}, std::nullopt},
      {"only non-link entries", {inet("en0"), inet("lo0")}, std::nullopt},
      {"first macOS entry", {inet("lo0"), dl("en0", kMacA), dl("en1", kMacB)}, mac_of(kMacA)},
      {"no address, then zero address, then a real one",
       {dl("lo0", {}), dl("gif0", kZero), dl("en1", kMacB)},
       mac_of(kMacB)},
      {"socket address shorter than 20", {dl("en0", kMacA, 19), dl("en1", kMacB)}, mac_of(kMacB)},
      {"name of 7 bytes leaves no room for the address",
       {dl("bridge0", {1, 2, 3, 4}), dl("en1", kMacB)},
       mac_of(kMacB)},
      {"name and address exactly fill the data area",
       {dl("utun10", kMacA), dl("en1", kMacB)},
       mac_of(kMacB)},
      {"name of 5 and address of 6 still fit", {dl("awdl0", kMacA)}, mac_of(kMacA)},
      {"short address: the six bytes after the name are taken as they lie",
       {dl("en0", {0, 0, 0, 0, 0x01})},
       Mac{0, 0, 0, 0, 0x01, 0}},
      {"Linux loopback is all zero", {packet("lo", kZero), packet("eth0", kMacA)}, mac_of(kMacA)},
      {"Linux address shorter than six bytes",
       {packet("ip6tnl0", {}), packet("tun", {1, 2, 3, 4}), packet("enp0s31f6", kMacB)},
       mac_of(kMacB)},
      {"Linux long interface names are fine", {packet("enp0s31f6", kMacB)}, mac_of(kMacB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device_id::select_hardware_address(c.list), c.expected);
  }
}

TEST(DeviceIdRuleTest, NumberTakesTheLow29BitsOfTheLastFourBytes) {
  struct Case {
    Mac mac;
    std::uint32_t id;
  };
  // The last four bytes are read with the highest first and masked with 0x1fffffff. For 0xe1 the
  // mask leaves 0x01, so e1 02 03 04 gives 0x01020304, and four bytes of 0xff give 2^29 - 1 =
  // 536870911.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 1}, 1},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, device_id::kMaxMacId},
      {{0x00, 0x00, 0x1f, 0xff, 0xff, 0xff}, 536870911},
      {{0x12, 0x34, 0x01, 0x02, 0x03, 0x04}, 0x01020304},
      // Differences in the first two bytes and the top three bits of the third vanish.
      {{0xab, 0xcd, 0xe1, 0x02, 0x03, 0x04}, 0x01020304},
  };
  for (const auto& c : cases) EXPECT_EQ(device_id::mac_id_number(c.mac), c.id);
  // The table uses the constant as an expected value, so its own value is pinned here.
  EXPECT_EQ(device_id::kMaxMacId, 536870911u);
}

// Both results are public and returned as they stand at the time of the call, so a test can swap
// in another list, name or error between calls.
class FakeInterfaces final : public macsys::Interfaces {
 public:
  macsys::Result<std::vector<InterfaceAddress>> list;
  macsys::Result<std::string> host = std::string("host");

  macsys::Result<std::vector<InterfaceAddress>> addresses() const override { return list; }
  macsys::Result<std::string> host_name() const override { return host; }
};

class DeviceIdTest : public ::testing::Test {
 protected:
  FakeInterfaces fake_;
  // Declared after fake_, so it is destroyed first and the fake outlives its use as the interface
  // source.
  macsys::ScopedInterfaces scoped_{fake_};
  qem_common::log::Capture capture_;
};

TEST_F(DeviceIdTest, HardwareAddressIdIsLoggedAndDecimal) {
  fake_.list = std::vector{inet("lo0"), dl("en0", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01})};
  // The decimal text has no padding: an address ending in 01 gives "1".
  EXPECT_EQ(device_id::generate_id(false), "1");
  EXPECT_TRUE(capture_.contains("Generated id 1"));

  fake_.list = std::vector{dl("en0", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff})};
  EXPECT_EQ(device_id::id_from_mac(), "536870911");
}

TEST_F(DeviceIdTest, NoQualifyingInterfaceOrUnreadableListGivesNothing) {
  fake_.list = std::vector{inet("lo0"), dl("lo0", kZero), packet("lo", kZero)};
  EXPECT_EQ(device_id::generate_id(false), std::nullopt);
  // A list that cannot be read ends like one without a usable entry: no ID and no exception.
  fake_.list = macsys::make_error("Operation not permitted");
  EXPECT_EQ(device_id::generate_id(false), std::nullopt);
  EXPECT_FALSE(capture_.contains("Generated id"));
}

TEST_F(DeviceIdTest, HostNameRule) {
  // The hardware address always yields "7" here, so that result shows that the host name was not
  // used.
  fake_.list = std::vector{dl("en0", {0, 0, 0, 0, 0, 7})};
  struct Case {
    const char* what;
    bool allow;
    macsys::Result<std::string> host;
    std::string id;
    std::string warning;  // empty: none
  };
  // Each space becomes its own hyphen, with no trimming or merging, so " a  b " turns into
  // "-a--b-". A name that is not UTF-8 or cannot be read falls back to the number and gives its
  // reason in the warning.
  const Case cases[] = {
      {"host names allowed", true, std::string("Office Mac"), "Office-Mac", ""},
      {"every space replaced", true, std::string(" a  b "), "-a--b-", ""},
      {"UTF-8 name kept", true, std::string("B\xc3\xbcro Mac"), "B\xc3\xbcro-Mac", ""},
      {"not allowed: hardware address", false, std::string("Office Mac"), "7", ""},
      {"not UTF-8", true, std::string("bad\xff"), "7",
       "Failed to get hostname, \"invalid utf-8 sequence\", fallback to auto id"},
      {"cannot be read", true, macsys::make_error("Bad address"), "7",
       "Failed to get hostname, \"Bad address\", fallback to auto id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture lasts for the whole test, so without this a warning from an earlier case would
    // be found again.
    capture_.clear();
    fake_.host = c.host;
    EXPECT_EQ(device_id::generate_id(c.allow), c.id);
    if (c.warning.empty()) {
      EXPECT_FALSE(capture_.contains("Failed to get hostname"));
    } else {
      auto records = capture_.records();
      // Compared for equality, so the quotes and the wording of the reason are fixed too.
      auto it = std::find_if(records.begin(), records.end(),
                             [&](const auto& r) { return r.message == c.warning; });
      ASSERT_NE(it, records.end());
      EXPECT_EQ(it->level, qem_common::log::Level::Warn);
      EXPECT_EQ(it->target, "qem_common::config");
    }
  }
}

// The Linux facility reports each interface's hardware address as the kernel
// publishes it under /sys/class/net.
TEST(SystemInterfacesTest, HardwareAddressesMatchSysfs) {
  auto list = macsys::system_interfaces().addresses();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  int compared = 0;
  for (const auto& e : *list) {
    if (e.kind != InterfaceAddress::Kind::LinkPacket || e.addr_len != 6) continue;
    std::ifstream in("/sys/class/net/" + e.name + "/address");
    std::string expected;
    // An interface without a readable sysfs entry is left out instead of failing the test.
    if (!(in >> expected)) continue;
    // Six pairs of digits, five colons and the closing null make 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", e.data[0], e.data[1],
                  e.data[2], e.data[3], e.data[4], e.data[5]);
    EXPECT_EQ(text, expected) << e.name;
    ++compared;
  }
  // GTEST_SKIP returns from the test, so the host name is checked only when at least one address
  // was compared.
  if (compared == 0) GTEST_SKIP() << "no interface with a six-byte hardware address here";
  auto host = macsys::system_interfaces().host_name();
  ASSERT_TRUE(host.has_value()) << host.error().message;
  EXPECT_FALSE(host->empty());
}

}  // namespace
