// Config2: its file form, the sealing of its two secrets, first-use
// initialisation and the replace-if-different rule.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"
#include "toml_test_support.hpp"

namespace {

using namespace qem_common::config;
namespace ps = qem_common::password_security;
using config_test::ConfigFixture;

class Config2Test : public ConfigFixture {
 protected:
  // Gives a zero time when the file is missing, because st is zeroed and the result of stat is
  // ignored.
  struct timespec mtime(std::string_view suffix) const {
    struct stat st {};
    ::stat(record_path(suffix).c_str(), &st);
    return st.st_mtim;
  }
};

TEST_F(Config2Test, File_HasTheFieldOrderAndTablesLast) {
  Config2 r;
  r.rendezvous_server = "rs.example.com:21116";
  r.nat_type = 2;
  r.serial = 11;
  r.trusted_devices = "00sealed-as-held";
  // An engaged proxy with empty fields, so the socks table is written although it holds no values.
  r.socks = Socks5Server();
  // Covers both quoting cases: a key with a space needs quotes, and a value holding a single quote
  // cannot stand in a plain literal string.
  r.options = {{"allow-websocket", "Y"}, {"a b", "it's"}};
  ASSERT_TRUE(Config2::store(r));
  const std::string expected =
      "rendezvous_server = 'rs.example.com:21116'\n"
      "nat_type = 2\n"
      "serial = 11\n"
      "unlock_pin = ''\n"
      "trusted_devices = '00sealed-as-held'\n"
      "\n"
      "[socks]\n"
      "proxy = ''\n"
      "username = ''\n"
      "password = ''\n"
      "\n"
      "[options]\n"
      "\"a b\" = '''it's'''\n"
      "allow-websocket = 'Y'\n";
  EXPECT_EQ(read_record("2"), expected);
  if (config_test::python_has("tomllib")) {
    // Python's own TOML parser must read the same values from the text, so the check does not rest
    // on this program's reader alone. An empty answer means no mismatch.
    EXPECT_EQ(config_test::tomllib_mismatch(home().string(), read_record("2"), r.to_toml()), "");
  }
  // Without a proxy there is no socks table at all; empty options still write their header
  // as the last line.
  ASSERT_TRUE(Config2::store(Config2{}));
  EXPECT_EQ(read_record("2"),
            "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n"
            "trusted_devices = ''\n\n[options]\n");
}

TEST_F(Config2Test, Store_SealsSecretsAndKeepsUnchangedSealedTexts) {
  Config2 r;
  r.unlock_pin = "2468";
  r.socks = Socks5Server("socks5://127.0.0.1:1080", "user", "pass'word");
  ASSERT_TRUE(Config2::store(r));
  EXPECT_EQ(r.unlock_pin, "2468");  // the caller's record is not changed
  const std::string first = read_record("2");
  EXPECT_EQ(first.find("2468"), std::string::npos);
  EXPECT_EQ(first.find("pass'word"), std::string::npos);
  // load gives the record as the file holds it, with sealed secrets, while get gives the opened
  // ones. The tests use this difference to look at both sides.
  const Config2 stored = Config2::load();
  EXPECT_EQ(ps::decrypt_str(stored.unlock_pin).text, "2468");
  EXPECT_EQ(ps::decrypt_str(stored.socks->password).text, "pass'word");

  ASSERT_TRUE(Config2::store(r));
  // The second store gets plain secrets again, yet must take over the sealed texts already in the
  // file instead of sealing afresh.
  EXPECT_EQ(read_record("2"), first);  // same sealed texts, byte for byte

  // Only one secret changes. The sealed PIN must be carried over as it is while the password gets
  // a new sealed text.
  r.socks->password = "other";
  ASSERT_TRUE(Config2::store(r));
  const Config2 changed = Config2::load();
  EXPECT_EQ(changed.unlock_pin, stored.unlock_pin);
  EXPECT_NE(changed.socks->password, stored.socks->password);
  EXPECT_EQ(ps::decrypt_str(changed.socks->password).text, "other");
}

TEST_F(Config2Test, FirstUse_OpensSecretsAndSealsPlainOnesInTheFile) {
  // A hand-written file with plain secrets and with unknown keys at the top level and inside the
  // table.
  write_record("2",
               "unlock_pin = '1357'\nserial = 5\nunknown = 'dropped'\n"
               "[socks]\nproxy = 'http://p:3128'\nusername = 'u'\npassword = 'plain'\n"
               "extra = 'dropped'\n");
  // This first get loads the file and also writes it back sealed, so the file is read only
  // afterwards. The rewrite drops the unknown keys too.
  const Config2 live = Config2::get();
  EXPECT_EQ(live.unlock_pin, "1357");
  EXPECT_EQ(live.socks, Socks5Server("http://p:3128", "u", "plain"));
  const std::string file = read_record("2");
  EXPECT_EQ(file.find("1357"), std::string::npos);
  EXPECT_EQ(file.find("'plain'"), std::string::npos);
  EXPECT_EQ(file.find("dropped"), std::string::npos);
  const Config2 stored = Config2::load();
  EXPECT_TRUE(ps::looks_sealed(stored.unlock_pin));
  EXPECT_EQ(stored.serial, 5);

  // Sealed secrets that open are not stored again at first use.
  const auto identity = file_identity("2");
  // Loads the file again. Had it been stored once more, the rename would have given the path
  // another inode.
  Config2::init_global();
  EXPECT_EQ(Config2::get(), live);
  EXPECT_EQ(file_identity("2"), identity);
}

TEST_F(Config2Test, SecretThatDoesNotOpenHere_StaysSealedInMemoryAndFile) {
  write_record("2", "unlock_pin = '1357'\n");
  (void)Config2::get();
  // The get before this line has sealed the plain PIN in the file, so this is the text sealed
  // under the first machine UID.
  const std::string sealed_pin = Config2::load().unlock_pin.str();
  uid_.set("ANOTHER-MACHINE-0000-0000-000000000000");
  // Makes the process ask the source again, otherwise the earlier UID could still be in use. The
  // empty function takes the place of waiting.
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  Config2::init_global();
  EXPECT_EQ(Config2::get().unlock_pin, sealed_pin);
  // Changing another field stores the whole record. The PIN that could not be opened must pass
  // through unchanged, neither lost nor sealed a second time.
  EXPECT_TRUE(Config2::set_serial(9));
  EXPECT_EQ(Config2::load().unlock_pin, sealed_pin);
}

TEST_F(Config2Test, Set_ReplacesAndStoresOnlyWhenAFieldDiffers) {
  Config2 r;
  r.options.emplace("b", "2");
  r.options.emplace("a", "1");
  r.socks = Socks5Server("socks5://h:1", "u", "p");
  EXPECT_TRUE(Config2::set(r));
  const auto identity = file_identity("2");
  const auto modified = mtime("2");

  Config2 same;
  same.options.emplace("a", "1");  // another insertion order
  same.options.emplace("b", "2");
  same.socks = Socks5Server("socks5://h:1", "u", "p");
  EXPECT_FALSE(Config2::set(same));
  EXPECT_EQ(file_identity("2"), identity);
  // The inode shows a replaced file and the modification time a write in place, so together they
  // rule out both.
  EXPECT_EQ(mtime("2").tv_nsec, modified.tv_nsec);

  Config2 other_password = same;
  other_password.socks->password = "q";
  // Copied out before the set, because the file holds the new sealed text afterwards.
  const std::string old_sealed = Config2::load().socks->password.str();
  EXPECT_TRUE(Config2::set(other_password));
  EXPECT_EQ(Config2::get(), other_password);
  EXPECT_NE(Config2::load().socks->password, old_sealed);
  EXPECT_EQ(ps::decrypt_str(Config2::load().socks->password).text, "q");

  Config2 no_socks = other_password;
  no_socks.socks.reset();
  EXPECT_TRUE(Config2::set(no_socks));
  // Without a proxy the table must leave the file, not stay behind with its old values.
  EXPECT_EQ(read_record("2").find("[socks]"), std::string::npos);
}

}  // namespace
