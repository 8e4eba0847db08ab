// The device key pair and its cache, and the ID operations of the record.

#include "qem_common/config/key_pair.hpp"

#include <gtest/gtest.h>

#include "identity_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace {

using namespace qem_common::config;
using identity_support::to_hex;
using identity_test::IdentityFixture;
using identity_test::kUid;
using qem_common::log::Capture;
namespace ps = qem_common::password_security;

class KeyPairTest : public IdentityFixture {};

// Writes bytes the way the oracle's JSON shows them: "\x01\x02" becomes "[1, 2]" and an empty
// string "[]". The loop variable is unsigned so that 0xff gives 255 and not -1.
std::string bytes_json(std::string_view bytes) {
  std::string out = "[";
  for (unsigned char c : bytes) {
    // A length above 1 means that a number already follows the opening bracket.
    if (out.size() > 1) out += ", ";
    out += std::to_string(c);
  }
  return out + "]";
}

TEST_F(KeyPairTest, FirstCallMakesAnEd25519PairThatReachesConfigAndTheFile) {
  Capture log;
  const KeyPair pair = Config::get_key_pair();
  // The ID shown is the file's `id` key, which storing never writes.
  EXPECT_EQ(log.count("Generated new keypair for id: "), 1u);
  ASSERT_EQ(pair.secret_key.size(), 64u);
  ASSERT_EQ(pair.public_key.size(), 32u);
  // libsodium's form: seed then public key; PyNaCl derives the same public key.
  EXPECT_EQ(pair.secret_key.view().substr(32), pair.public_key);
  auto r = identity_test::run_oracle({"ed25519-public", to_hex(pair.secret_key)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The oracle ends its line with a newline, which is added here because run_oracle() returns the
  // output untrimmed.
  EXPECT_EQ(r.out, to_hex(pair.public_key) + "\n");

  // The new pair is stored apart from the call that returns it, so the record and the file are
  // only compared once that store has finished.
  test_hooks::wait_for_key_pair_stores();
  EXPECT_EQ(Config::get().key_pair, pair);
  const std::string json = toml_as_json("");
  EXPECT_NE(json.find("\"key_pair\": [" + bytes_json(pair.secret_key) + ", " +
                      bytes_json(pair.public_key) + "]"),
            std::string::npos)
      << json;
}

// With the file gone, the same pair can only come from memory. The wait before the removal
// matters: a store still under way could put the file back and spoil the last check.
TEST_F(KeyPairTest, CachedPairIsServedWithoutTheFile) {
  const KeyPair first = Config::get_key_pair();
  test_hooks::wait_for_key_pair_stores();
  std::filesystem::remove(record_path(""));
  Capture log;
  EXPECT_EQ(Config::get_key_pair(), first);
  EXPECT_FALSE(log.contains("Generated new keypair"));
  EXPECT_FALSE(std::filesystem::exists(record_path("")));
}

// A three-byte secret key with an empty public key is accepted, which shows that a pair found in
// the file is neither checked for length nor replaced by a generated one.
TEST_F(KeyPairTest, PairFromTheFileIsTakenAsItIs) {
  write_record("", "id = 'dev-1'\nkey_pair = [[1, 2, 3], []]\n");
  Capture log;
  const KeyPair pair = Config::get_key_pair();
  EXPECT_EQ(pair, KeyPair("\x01\x02\x03", ""));
  EXPECT_FALSE(log.contains("Generated new keypair"));
  EXPECT_EQ(test_hooks::cached_key_pair(), pair);
}

TEST_F(KeyPairTest, SetInvalidatesTheCacheOnlyForAnotherPair) {
  const KeyPair first = Config::get_key_pair();
  test_hooks::wait_for_key_pair_stores();

  // Changes only the salt, so the pair handed to set() equals the cached one and the cache must
  // stay. This part has to run before the next one, since both look at the same log capture.
  Config same = Config::get();
  same.salt = "other salt";
  Capture log;
  ASSERT_TRUE(Config::set(same));
  EXPECT_EQ(test_hooks::cached_key_pair(), first);
  EXPECT_FALSE(log.contains("key pair cache invalidated"));

  Config emptied = Config::get();
  emptied.key_pair = KeyPair();
  ASSERT_TRUE(Config::set(emptied));
  EXPECT_TRUE(log.contains("key pair cache invalidated"));
  EXPECT_EQ(test_hooks::cached_key_pair(), std::nullopt);
  EXPECT_NE(toml_as_json("").find("\"key_pair\": [[], []]"), std::string::npos);

  // An empty pair in the record counts as no pair: the next call generates another, which must
  // reach both the file and the record in memory.
  const KeyPair second = Config::get_key_pair();
  EXPECT_NE(second, first);
  test_hooks::wait_for_key_pair_stores();
  EXPECT_EQ(Config::load().key_pair, second);
  EXPECT_EQ(Config::get().key_pair, second);
}

// A value sealed by an older build while the platform UUID could not be read has
// the device public key as its machine key; it opens through the key pair.
TEST_F(KeyPairTest, ValuesSealedUnderThePublicKeyOpenThroughTheFallback) {
  // The platform UUID stays readable here, so the text does not belong to the current machine key
  // and has to be opened with the public key. The "hex:" form hands the oracle the raw key bytes.
  const KeyPair pair = Config::get_key_pair();
  test_hooks::wait_for_key_pair_stores();
  const std::string sealed = oracle_seal("hex:" + to_hex(pair.public_key), "old secret");

  EXPECT_EQ(ps::decrypt_str(sealed).text, "old secret");
  // From the file when the cache is empty (a new process).
  restart();
  auto opened = ps::decrypt_str(sealed);
  EXPECT_TRUE(opened.decrypted);
  EXPECT_EQ(opened.text, "old secret");
  // The cache was empty after restart(), so finding the pair there shows that opening the text
  // loaded it from the file.
  EXPECT_EQ(test_hooks::cached_key_pair(), pair);
  // The stored text is kept as long as its content is unchanged.
  EXPECT_EQ(ps::encrypt_if_changed("old secret", sealed).value(), sealed);
}

// The pair must be in the file before restart(), because the caches are dropped there. restart()
// is also what makes the changed UID source count, as a UID read earlier may be held.
TEST_F(KeyPairTest, PublicKeyStandsInForAnUnreadableMachineUid) {
  const KeyPair pair = Config::get_key_pair();
  test_hooks::wait_for_key_pair_stores();
  uid_.set(std::nullopt);
  restart();
  EXPECT_EQ(qem_common::machine_uid(), pair.public_key);
}

class DeviceIdRecordTest : public IdentityFixture {};

// Only "Y" selects the host name, whose space turns into a hyphen. Every other setting, and an
// absent one, gives the ID made from the fixture's interface address.
TEST_F(DeviceIdRecordTest, HostNameIdOnlyWithTheExactSwitch) {
  interfaces_.host = std::string("Office Mac");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"Y", "Office-Mac"}, {"y", "12345"}, {"YES", "12345"}, {std::nullopt, "12345"}};
  for (const auto& [setting, id] : cases) {
    if (setting) {
      BUILTIN_SETTINGS().set("allow-hostname-as-id", *setting);
    } else {
      BUILTIN_SETTINGS().erase("allow-hostname-as-id");
    }
    EXPECT_EQ(Config::generate_id(), id) << setting.value_or("(absent)");
  }
}

TEST_F(DeviceIdRecordTest, SetIdStoresOnlyAChange) {
  const std::string id = Config::get_id();
  ASSERT_EQ(id, "12345");
  // Taken after get_id(), when the record file exists; a store renames a new file in, so an equal
  // inode means that set_id() wrote nothing.
  const unsigned long before = file_identity("");
  Config::set_id(id);
  EXPECT_EQ(file_identity(""), before);

  Config::set_id("renamed-device");
  EXPECT_NE(file_identity(""), before);
  EXPECT_EQ(Config::get_id(), "renamed-device");
  // load() gives the ID sealed as it is in the file, while get_id() gives it plain.
  EXPECT_EQ(oracle_open(kUid, Config::load().enc_id), "renamed-device");
}

TEST_F(DeviceIdRecordTest, GetIdMakesOneWhenTheIdIsEmpty) {
  Config record = Config::get();
  record.id.clear();
  ASSERT_TRUE(Config::set(record));
  EXPECT_EQ(Config::load().enc_id, "");
  // Another address than the one from SetUp(), so that a new ID can be told from the earlier
  // 12345. The last four bytes, 3, 4, 5 and 6, give 50595078.
  interfaces_.list = std::vector{identity_test::link_entry({1, 2, 3, 4, 5, 6})};
  EXPECT_EQ(Config::get_id(), std::to_string((3u << 24) | (4u << 16) | (5u << 8) | 6u));
  EXPECT_EQ(oracle_open(kUid, Config::load().enc_id), Config::get().id);
}

}  // namespace
