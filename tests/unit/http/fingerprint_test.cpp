// The device fingerprint: the layout of the bytes against OpenSSL and against
// known answers, the MAC search over canned command outputs and the interface list.

#include "qem_common/fingerprint/fingerprint.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <map>

#include "macsys/interfaces.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/system_facts.hpp"
#include "qem_common/config/config.hpp"
#include "zandorix/build_settings.hpp"

namespace {

namespace fp = qem_common::fingerprint;

// Encrypts one block with OpenSSL directly, so the expected bytes do not come from the code under
// test.
fp::Block openssl_encrypt(const fp::Block& in, const fp::Block& key) {
  fp::Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding off, 16 bytes in give exactly 16 bytes out of the update call, so no final call
  // is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

constexpr const char* kSha512Empty =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
    "63b931bd47417a81a538327af927da3e";
// Digest of the text "abc", which is the brand in sample_facts, so a case that hashes the brand
// alone can be held against this constant.
constexpr const char* kSha512Abc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
    "bd454d4423643ce80e2a9ac94fa54ca49f";

// The id (nine digits and seven spaces) and the address (twelve digits and four zeros) are both 16
// characters, one cipher block each. The layout cases rely on these widths.
fp::HardwareFacts sample_facts() {
  fp::HardwareFacts f;
  f.eol = "\n";
  f.endianness = "LE";
  f.brand = "abc";
  f.speed_max = "3200";
  f.cores = "8";
  f.physical_cores = "4";
  f.mem_total = "0";
  f.platform = "macos";
  f.arch = "x86_64";
  f.id = "123456789       ";
  f.addr = "A1B2C3D4E5F60000";
  return f;
}

// The block starts as zeros, so a shorter text is zero-padded as the cases expect. The text must
// not exceed 16 bytes, because the copy does not check.
fp::Block enc(std::string_view text) {
  fp::Block b{};
  std::copy(text.begin(), text.end(), b.begin());
  return openssl_encrypt(b, fp::builtin_fingerprint_key());
}

TEST(Fingerprint, LayoutOfDigestAndTwoBlocks) {
  const auto f = sample_facts();
  struct Case {
    std::vector<std::string> names;
    std::string digest_hex;  // "" to compute from `hashed`
    std::string hashed;
    std::vector<std::string> blocks;  // plain texts of A and B (zero-padded)
  };
  // The first nine sample values joined without separators: line feed, LE, abc, 3200, 8, 4, 0,
  // macos, x86_64.
  const std::string all_head = "\nLEabc320084" "0macosx86_64";
  // The chosen fields are joined and split from the end: up to 32 trailing bytes are encrypted and
  // whatever precedes them is hashed. Brand, id and addr give 3 + 16 + 16 = 35 bytes, so "abc" is
  // hashed and the other two fill the blocks. With nothing left over, the digest is that of the
  // empty message. Unknown names add nothing, and names are case-sensitive, so "ID" is unknown.
  const Case cases[] = {
      {{"brand", "id", "addr"}, kSha512Abc, "", {f.id, f.addr}},
      {{"arch"}, kSha512Empty, "", {"x86_64", ""}},
      {{}, kSha512Empty, "", {}},
      {{"nope", "ID"}, kSha512Empty, "", {}},
      // 21 bytes: A holds the first 5, B the last 16.
      {{"platform", "id"}, kSha512Empty, "", {"macos", "123456789       "}},
      // 17 bytes.
      {{"eol", "id"}, kSha512Empty, "", {"\n", f.id}},
      // Repeated names count each time: 32 bytes exactly.
      {{"id", "id"}, kSha512Empty, "", {f.id, f.id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    const auto out = fp::fingerprint_of(f, c.names);
    // The digest takes 64 bytes and the two blocks 16 each, which makes 96; when no field
    // contributes any text, the blocks are absent altogether.
    ASSERT_EQ(out.size(), c.blocks.empty() ? 64u : 96u);
    EXPECT_EQ(hex(out.data(), 64), c.digest_hex);
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto expect = enc(c.blocks[i]);
      // Block A starts at offset 64 and block B at 80.
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin() + 64 + 16 * i)) << i;
    }
  }
  // All eleven names: the digest covers "eol" to "arch", the blocks are id and addr.
  std::vector<std::string> names(fp::kFieldNames.begin(), fp::kFieldNames.end());
  const auto out = fp::fingerprint_of(f, names);
  ASSERT_EQ(out.size(), 96u);
  std::uint8_t digest[64];
  unsigned int len = 0;
  EVP_Digest(all_head.data(), all_head.size(), digest, &len, EVP_sha512(), nullptr);
  EXPECT_EQ(hex(out.data(), 64), hex(digest, 64));
  const auto a = enc(f.id), b = enc(f.addr);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin() + 64));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 80));
}

// Known answers of the default build key, made with the openssl command line
// (`openssl enc -aes-128-ecb -nopad -K ...`): the blocks stay what every earlier
// build sent. A build with a key of its own is covered by the layout test above.
TEST(Fingerprint, BlocksOfTheDefaultKeyMatchKnownAnswers) {
  constexpr std::string_view kDefaultKeyHex = "7a616e646f7269782d6670312d6b6579";
  if (std::string_view(zandorix::build::kFingerprintKeyHex) != kDefaultKeyHex) return;
  const auto f = sample_facts();
  struct Case {
    std::vector<std::string> names;
    std::string blocks_hex;
  };
  // The first case fills both blocks. The second has six bytes of text, so it also fixes the zero
  // padding of A and an empty B.
  const Case cases[] = {
      {{"id", "addr"}, "9e704292ba75b8dd6a7c18aaceae2017146e441c752bbda20b6c672bbd03fef8"},
      {{"arch"}, "a1c96ce5cd24b79f2ee5395f30955be0e976121f02884d3705955317ee801a87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    const auto out = fp::fingerprint_of(f, c.names);
    ASSERT_EQ(out.size(), 96u);
    EXPECT_EQ(hex(out.data() + 64, 32), c.blocks_hex);
  }
}

TEST(MacAddressText, Rule) {
  EXPECT_TRUE(fp::is_mac_address_text("a1:B2:c3:D4:e5:F6"));
  // The last two entries have the right number of colons but groups of the wrong width, so
  // counting separators is not enough to pass.
  for (const char* bad : {"a1:b2:c3:d4:e5", "a1:b2:c3:d4:e5:f6:", "a1-b2-c3-d4-e5-f6",
                          "g1:b2:c3:d4:e5:f6", "a1:b2:c3:d4:e5:f", "a1b2:c3:d4:e5:f6:0"})
    EXPECT_FALSE(fp::is_mac_address_text(bad)) << bad;
}

// Answers by program path from a table and records what it was asked.
class CannedRunner final : public macsys::ProcessRunner {
 public:
  std::map<std::string, macsys::Result<macsys::ProcessOutput>> answers;
  mutable std::vector<macsys::ProcessRequest> asked;
  macsys::Result<macsys::ProcessOutput> run(const macsys::ProcessRequest& r) const override {
    // The list is mutable because run is const; it keeps the order of the calls, which the tests
    // index into.
    asked.push_back(r);
    auto it = answers.find(r.path);
    // A path missing from the table fails as if the program could not be run, so an empty runner
    // stands for a system without these tools.
    if (it == answers.end()) return macsys::make_error("no such program");
    return it->second;
  }
};

macsys::ProcessOutput out(std::string text, int status = 0) {
  return macsys::ProcessOutput{status, std::move(text), ""};
}

TEST(MacSearch, CommandsGiveTheAddressOrTheirInternalError) {
  struct Case {
    std::string route;
    std::string networksetup;
    std::string expect;  // the address, or the error text
    bool ok;
    std::string interface_asked;
  };
  const std::string route_ok =
      "   route to: default\ndestination: default\n  gateway: 10.0.0.1\r\n  interface: en0\r\n";
  // The interface name is the last word of the route line without its line ending, so "en0\r\n"
  // gives en0, and a line holding only the label gives "interface:" itself. The address is found
  // even with text after it and keeps its letter case. Output that is not UTF-8 is an error at
  // either command.
  const Case cases[] = {
      {route_ok, "Ethernet Address: a4:83:e7:0b:1c:2d\n", "a4:83:e7:0b:1c:2d", true, "en0"},
      {route_ok, "Ethernet Address: A4:83:E7:0B:1C:2D (Device: en0)\n", "A4:83:E7:0B:1C:2D", true,
       "en0"},
      {"destination: default\n", "", "interface not found", false, ""},
      {"interface:\n", "nothing here\n", "wrong mac format", false, "interface:"},
      {"  interface: en7  \n", "a4:83:e7:0b:1c\n", "wrong mac format", false, "en7"},
      {route_ok, std::string("\xff\xfe", 2), "output is not UTF-8", false, "en0"},
      {std::string("interface: \xc3", 12), "", "output is not UTF-8", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    CannedRunner runner;
    // Route ends with status 1 in every row, also in those that succeed: its output is used
    // whatever the exit status.
    runner.answers.emplace("/sbin/route", out(c.route, 1));
    runner.answers.emplace("/usr/sbin/networksetup", out(c.networksetup));
    // Declared after the runner so that it is destroyed first and the installed runner does not
    // outlive its object.
    macsys::ScopedProcessRunner guard(runner);
    auto mac = fp::mac_address_from_commands();
    ASSERT_EQ(mac.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *mac : mac.error().message, c.expect);
    ASSERT_GE(runner.asked.size(), 1u);
    EXPECT_EQ(runner.asked[0].args, (std::vector<std::string>{"-n", "get", "default"}));
    if (!c.interface_asked.empty()) {
      // The second request must carry the name taken from the first answer, which shows that the
      // one command feeds the other.
      ASSERT_EQ(runner.asked.size(), 2u);
      EXPECT_EQ(runner.asked[1].args,
                (std::vector<std::string>{"-getmacaddress", c.interface_asked}));
    }
    // Programs are named by absolute path, so the result does not depend on a search path.
    for (const auto& r : runner.asked) EXPECT_EQ(r.path.front(), '/');
  }
}

class FakeInterfaces final : public macsys::Interfaces {
 public:
  std::vector<macsys::InterfaceAddress> list;
  macsys::Result<std::vector<macsys::InterfaceAddress>> addresses() const override {
    return list;
  }
  macsys::Result<std::string> host_name() const override { return "host"; }
};

// Builds a link-level entry; the six address bytes go to the start of data, with addr_len giving
// their count.
macsys::InterfaceAddress packet(std::string name, std::array<std::uint8_t, 6> mac) {
  macsys::InterfaceAddress a;
  a.name = std::move(name);
  a.kind = macsys::InterfaceAddress::Kind::LinkPacket;
  a.addr_len = 6;
  std::copy(mac.begin(), mac.end(), a.data.begin());
  return a;
}

TEST(MacSearch, FailingCommandsFallBackToTheFirstNonZeroLinkAddress) {
  CannedRunner runner;  // knows no program: both commands fail
  macsys::ScopedProcessRunner guard(runner);
  FakeInterfaces ifs;
  macsys::InterfaceAddress other;
  other.kind = macsys::InterfaceAddress::Kind::Other;
  // The list is walked in order: the all-zero address and the entry of another kind are passed
  // over, eth0 is taken and eth1 is not reached. An address from the list is written in upper
  // case.
  ifs.list = {packet("lo", {0, 0, 0, 0, 0, 0}), other,
              packet("eth0", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
              packet("eth1", {1, 2, 3, 4, 5, 6})};
  macsys::ScopedInterfaces ifs_guard(ifs);
  EXPECT_EQ(fp::find_mac_address(), "0A:1B:2C:3D:4E:5F");
  // The guard refers to ifs itself, so a new list takes effect at once. With no usable address
  // left the answer is an empty string, not an error.
  ifs.list = {packet("lo", {0, 0, 0, 0, 0, 0})};
  EXPECT_EQ(fp::find_mac_address(), "");

  // A command answer that passes wins over the list and keeps its letter case.
  runner.answers.emplace("/sbin/route", out("interface: en0\n"));
  runner.answers.emplace("/usr/sbin/networksetup", out("Ethernet Address: 0a:1b:2c:3d:4e:5f\n"));
  EXPECT_EQ(fp::find_mac_address(), "0a:1b:2c:3d:4e:5f");
}

class FakeFacts final : public macsys::SystemFacts {
 public:
  // Two entries, one for each core: their number becomes the core count and their text the brand.
  std::vector<macsys::ProcessorInfo> cpus{{"Test CPU @ 3.20GHz"}, {"Test CPU @ 3.20GHz"}};
  // Just short of 3201 MHz, so the expected "3200" shows that the division drops the fraction
  // instead of rounding.
  macsys::Result<std::uint64_t> hz = 3'200'999'999;
  macsys::Result<std::uint64_t> registry = 2900;
  macsys::Result<std::int64_t> physical = 1;
  std::vector<macsys::ProcessorInfo> processors() const override { return cpus; }
  macsys::Result<std::uint64_t> cpu_frequency_hz() const override { return hz; }
  macsys::Result<std::uint64_t> registry_max_frequency_mhz() const override { return registry; }
  macsys::Result<std::int64_t> physical_cpu() const override { return physical; }
  macsys::Result<std::string> os_product_version() const override {
    // The length keeps the embedded NUL and the text after it, which a string built from the bare
    // literal would lose.
    return std::string("13.6.1\0junk", 11);
  }
};

TEST(HardwareFacts, TextsFromTheSystemFacts) {
  FakeFacts facts;
  macsys::ScopedSystemFacts guard(facts);
  CannedRunner runner;
  runner.answers.emplace("/sbin/route", out("interface: en0\n"));
  runner.answers.emplace("/usr/sbin/networksetup", out("a4:83:e7:0b:1c:2d\n"));
  macsys::ScopedProcessRunner runner_guard(runner);

  auto f = fp::read_hardware_facts();
  EXPECT_EQ(f.eol, "\n");
  EXPECT_EQ(f.endianness, "LE");
  EXPECT_EQ(f.brand, "Test CPU @ 3.20GHz");
  EXPECT_EQ(f.speed_max, "3200");
  EXPECT_EQ(f.cores, "2");
  EXPECT_EQ(f.physical_cores, "1");
  EXPECT_EQ(f.mem_total, "0");
  EXPECT_EQ(f.platform, "macos");
  EXPECT_EQ(f.arch, "x86_64");
  // The colons are dropped and the twelve digits filled up with zeros to 16, one cipher block.
  EXPECT_EQ(f.addr, "a483e70b1c2d0000");
  const std::string id = qem_common::config::Config::get_id();
  ASSERT_EQ(f.id.size(), 16u);
  // Mirrors the rule for the id: cut at 16 characters or padded with spaces, so that it fills one
  // block whatever its length.
  std::string expect_id = id.substr(0, 16);
  expect_id.resize(16, ' ');
  EXPECT_EQ(f.id, expect_id);

  // The frequency falls back in steps: the sysctl value in Hz first, then the registry value,
  // already in MHz, and "0" when both fail. A failed physical core count becomes "1".
  facts.hz = macsys::make_error("no sysctl");
  EXPECT_EQ(fp::read_hardware_facts().speed_max, "2900");
  facts.registry = macsys::make_error("no registry");
  facts.physical = macsys::make_error("no sysctl");
  f = fp::read_hardware_facts();
  EXPECT_EQ(f.speed_max, "0");
  EXPECT_EQ(f.physical_cores, "1");
  facts.physical = 6;
  // With no processor entry the speed is an empty text rather than "0", although both frequency
  // sources still fail. The physical core count does not depend on the list and stays 6.
  facts.cpus.clear();
  f = fp::read_hardware_facts();
  EXPECT_EQ(f.brand, "");
  EXPECT_EQ(f.speed_max, "");
  EXPECT_EQ(f.cores, "0");
  EXPECT_EQ(f.physical_cores, "6");
}

TEST(HardwareFacts, CollectedOncePerProcessAndCached) {
  FakeFacts facts;
  macsys::ScopedSystemFacts guard(facts);
  CannedRunner runner;
  macsys::ScopedProcessRunner runner_guard(runner);
  std::vector<std::string> names(fp::kFieldNames.begin(), fp::kFieldNames.end());
  const auto first = fp::get_fingerprint(names);
  EXPECT_EQ(first.size(), 96u);
  // Compared with the stored facts and not with the fake's texts, since another test in the same
  // process may have collected them earlier.
  EXPECT_EQ(first, fp::fingerprint_of(fp::HARDWARE_FACTS(), names));
  // Facts that change afterwards are not seen.
  facts.cpus = {{"Another CPU"}};
  // The brand belongs to the hashed part, so a fresh reading of the changed processor list would
  // give a different digest.
  EXPECT_EQ(fp::get_fingerprint(names), first);
  EXPECT_EQ(fp::cached_fingerprint(names), first);
  // The cache key is the names joined in order with no separator, so the same names in another
  // order make another entry.
  std::string key;
  for (const auto& n : names) key += n;
  ASSERT_TRUE(fp::FINGERPRINT_CACHE().contains(key));
  EXPECT_EQ(fp::FINGERPRINT_CACHE().at(key), first);
}

TEST(HardwareFacts, RealSystemFactsAreReadable) {
  const auto& sys = macsys::real_system_facts();
  // Real values differ from one machine to the next, so the test asks only that they are present.
  EXPECT_FALSE(sys.processors().empty());
  auto version = sys.os_product_version();
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_FALSE(version->empty());
}

}  // namespace
