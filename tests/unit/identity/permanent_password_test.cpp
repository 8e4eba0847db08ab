// The permanent-password storage: its forms (checked with PyNaCl and hashlib), the
// setter and its presets, the salt, and storage sealed under another machine's key.

#include "qem_common/config/permanent_password.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "identity_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace {

using namespace qem_common::config;
using identity_support::to_hex;
using identity_test::IdentityFixture;
using identity_test::kOtherUid;
using identity_test::kUid;
using qem_common::log::Capture;
namespace ps = qem_common::password_security;
namespace pp = qem_common::config::permanent_password;

// Expected inner text, "00" and the Base64 of the hash, computed outside the C++ code. Password
// and salt go over as hex, and the single newline that ends the output is cut off.
std::string inner_hash(const std::string& password, const std::string& salt) {
  auto r = identity_test::run_oracle({"inner-hash", to_hex(password), to_hex(salt)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.size() - 1);
}

// "01" storage sealed under `uid` by PyNaCl.
std::string current_form_under(const std::string& uid, const std::string& inner) {
  // The oracle seals with the prefix "00"; only those two characters are exchanged, so the sealed
  // part is the same for both forms.
  return "01" + IdentityFixture::oracle_seal(uid, inner).substr(2);
}

class PermanentPasswordTest : public IdentityFixture {
 protected:
  // Checks that the device was really taken, since a later "list is empty" would otherwise prove
  // nothing. A failed ASSERT here leaves only this helper; the test goes on.
  void trust_one_device() {
    Config2::set_trusted_devices(
        {TrustedDevice{"hw-1", trusted_devices::now_ms(), "peer", "Peer", "Mac OS"}});
    ASSERT_EQ(Config2::get_trusted_devices().size(), 1u);
  }
  // The restart has to follow the new UID: it drops the UID held so far and the opened records, so
  // that the files are read again under the other key.
  void use_uid(const char* uid) {
    uid_.set(std::string(uid));
    restart();
  }
};

// No salt exists beforehand, so the setter must make one before it can hash. The 118 characters
// are the prefix "01" and 116 of sealed text around the inner hash.
TEST_F(PermanentPasswordTest, NewPassword_MakesASaltAndThe118CharacterHashForm) {
  ASSERT_TRUE(Config::set_permanent_password("s3cret pass"));
  auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(kSaltAlphabet), std::string::npos);
  ASSERT_EQ(storage.size(), pp::kHashStorageLength);
  EXPECT_TRUE(storage.view().starts_with("01"));
  // PyNaCl opens the storage to "00" + Base64 of hashlib's SHA-256(password, salt).
  EXPECT_EQ(oracle_open(kUid, storage.str()), inner_hash("s3cret pass", salt));
  // Parsing the storage in C++ and hashing the password again must give the same value, which ties
  // the program's own reader to the form that the oracle has just confirmed.
  EXPECT_EQ(pp::parse_hash_storage(storage), pp::hash_password("s3cret pass", salt));
  // The file holds the same storage and salt; the hash form is never re-sealed.
  const Config stored = Config::load();
  EXPECT_EQ(stored.password, storage);
  EXPECT_EQ(stored.salt, salt);
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_FALSE(Config::is_permanent_password_preset());
}

// Each step trusts a device anew, because the change before it emptied the list. The last step
// depends on the one before: the password is already gone, so removing it again is no change.
TEST_F(PermanentPasswordTest, EveryAcceptedChangeClearsTheTrustedDevices) {
  trust_one_device();
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  const std::string first = Config::get_permanent_password_storage_and_salt().first.str();
  EXPECT_TRUE(Config2::get_trusted_devices().empty());

  trust_one_device();
  ASSERT_TRUE(Config::set_permanent_password("pw"));  // same password, new nonce
  EXPECT_NE(Config::get_permanent_password_storage_and_salt().first, first);
  EXPECT_TRUE(Config2::get_trusted_devices().empty());

  trust_one_device();
  ASSERT_TRUE(Config::set_permanent_password(""));  // removing it
  EXPECT_EQ(Config::load().password, "");
  EXPECT_TRUE(Config2::get_trusted_devices().empty());

  // Nothing stored and nothing asked: no write, the devices stay.
  trust_one_device();
  const unsigned long before = file_identity("");
  EXPECT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(file_identity(""), before);
  EXPECT_EQ(Config2::get_trusted_devices().size(), 1u);
}

TEST_F(PermanentPasswordTest, PresetPasswordWithoutSalt) {
  CLIENT_PRESET_SETTINGS().set("password", "preset-pw");
  EXPECT_TRUE(Config::has_preset_permanent_password());
  EXPECT_TRUE(Config::is_permanent_password_preset());
  EXPECT_TRUE(Config::has_permanent_password());

  // Without this call both inode queries could return 0 for a missing file and compare equal,
  // whatever the setter did.
  Config::get();  // the record exists
  const unsigned long before = file_identity("");
  // With nothing stored, asking for the preset password succeeds without a write and the preset
  // stays in force.
  EXPECT_TRUE(Config::set_permanent_password("preset-pw"));
  EXPECT_EQ(file_identity(""), before);
  EXPECT_TRUE(Config::is_permanent_password_preset());

  ASSERT_TRUE(Config::set_permanent_password("another"));
  EXPECT_FALSE(Config::is_permanent_password_preset());
  // Once another password is stored, the preset text is treated like any new password: it is
  // hashed and stored instead of emptying the storage.
  ASSERT_TRUE(Config::set_permanent_password("preset-pw"));
  auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(pp::parse_hash_storage(storage), pp::hash_password("preset-pw", salt));
}

// With a preset salt the preset must be a well-formed hash of 32 bytes. Usable speaks of the form
// only: the hash of "wrong" is usable, yet setting "right" does not match it and is stored.
TEST_F(PermanentPasswordTest, PresetHashWithSalt) {
  struct Case {
    const char* what;
    std::string preset;
    bool usable;
  };
  const Case cases[] = {
      {"hash of the password and the preset salt", inner_hash("right", "preset-salt"), true},
      {"plain text with a preset salt", "right", false},
      {"hash of 31 bytes", "00" + ps::base64_encode(std::string(31, 'x')), false},
      {"hash of the wrong password", inner_hash("wrong", "preset-salt"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the state in memory but not the files, so what one case stores is still on disk for
    // the next. The matching case comes first, while no password is stored.
    restart();
    CLIENT_PRESET_SETTINGS().set("password", c.preset);
    CLIENT_PRESET_SETTINGS().set("salt", "preset-salt");
    EXPECT_EQ(Config::has_preset_permanent_password(), c.usable);
    // The preset pair is handed out as configured, even where it is not usable.
    EXPECT_EQ(Config::get_preset_password(), std::make_pair(c.preset, std::string("preset-salt")));
    ASSERT_TRUE(Config::set_permanent_password("right"));
    const bool matched = c.usable && c.preset == inner_hash("right", "preset-salt");
    // A match leaves nothing stored; anything else stores the hash form.
    EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first.empty(), matched);
  }
}

// A refusal returns false and leaves the record's password empty. A lowercase "y" does not count
// as the switch, so the same call then succeeds.
TEST_F(PermanentPasswordTest, ChangeSwitchRefusesOnlyWhenExactlyY) {
  Config::get();
  BUILTIN_SETTINGS().set("disable-change-permanent-password", "Y");
  EXPECT_TRUE(Config::is_permanent_password_change_disabled());
  EXPECT_FALSE(Config::set_permanent_password("pw"));
  EXPECT_EQ(Config::get().password, "");
  BUILTIN_SETTINGS().set("disable-change-permanent-password", "y");
  EXPECT_FALSE(Config::is_permanent_password_change_disabled());
  EXPECT_TRUE(Config::set_permanent_password("pw"));
}

// The record is loaded while the UID can still be read; only then is the source emptied. The salt
// is checked too: a refused update may not leave a new salt behind without its password.
TEST_F(PermanentPasswordTest, WithoutAMachineKeyTheUpdateIsRefused) {
  Config::get();
  uid_.set(std::nullopt);
  // Needed because a UID read earlier may still be held. Unlike restart(), this keeps the loaded
  // record and does not install the public-key source again.
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  Capture log;
  EXPECT_FALSE(Config::set_permanent_password("pw"));
  EXPECT_TRUE(log.contains("Failed to compute permanent password storage; refusing update"));
  EXPECT_EQ(Config::get().password, "");
  EXPECT_EQ(Config::get().salt, "");
}

TEST_F(PermanentPasswordTest, AFailedStoreIsReportedAsFailure) {
  Config::get();
  trust_one_device();
  // The configuration directory becomes a plain file: every store fails.
  std::filesystem::remove_all(config_dir());
  // A plain file under the directory's name keeps the directory from being made again, so no
  // record file can be put inside it.
  identity_support::write_file(config_dir(), "not a directory");
  Capture log;
  EXPECT_FALSE(Config::set_permanent_password("pw"));
  // The two spaces between "store" and "config" belong to the expected message.
  EXPECT_TRUE(log.contains("Failed to store  config: "));
  // The devices trusted under the old password are revoked all the same.
  EXPECT_TRUE(Config2::get_trusted_devices().empty());
}

// One row for check_password_storage(), which may rewrite the password in the record it is given;
// `after` shows whether it did.
struct CheckCase {
  const char* what;
  std::string password;
  std::string salt;
  std::string after;  // the record's password after the check
  std::string error;  // empty: success
};

// Only the "legacy sealed" row changes the record: its text opens and is replaced by the plain
// password. A prefix alone does not make a text sealed, so "00abc" stays a plain password. "01"
// storage that opens to something other than a hash is an error, but under another key it passes,
// as its content cannot be judged here.
TEST_F(PermanentPasswordTest, StorageCheck) {
  const std::string hash_inner = inner_hash("pw", "salt");
  const std::string current = current_form_under(kUid, hash_inner);
  const std::string foreign_current = current_form_under(kOtherUid, hash_inner);
  const std::string junk_current = current_form_under(kUid, "junk inside");
  const std::string sealed = oracle_seal(kUid, "legacy pw");
  const std::string foreign_sealed = oracle_seal(kOtherUid, "legacy pw");
  const CheckCase cases[] = {
      {"empty", "", "", "", ""},
      {"one byte", "x", "", "x", ""},
      {"legacy plain", "hunter2", "", "hunter2", ""},
      {"legacy plain beginning with 00", "00abc", "", "00abc", ""},
      {"legacy sealed", sealed, "", "legacy pw", ""},
      {"legacy sealed under another key", foreign_sealed, "", foreign_sealed,
       "Invalid permanent password encrypted hash storage"},
      {"current form", current, "salt", current, ""},
      {"current form without salt", current, "", current,
       "Permanent password hash storage requires a non-empty salt"},
      {"current form holding no hash", junk_current, "salt", junk_current,
       "Invalid permanent password encrypted hash storage"},
      {"current form under another key", foreign_current, "salt", foreign_current, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each row, never stored, so neither CONFIG nor an earlier row can
    // influence the result.
    Config record;
    record.password = c.password;
    record.salt = c.salt;
    auto result = Config::check_password_storage(record);
    EXPECT_EQ(result.has_value(), c.error.empty());
    if (!result) {
      EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(record.password, c.after);
  }
}

// `usable` is the expected answer of has_permanent_password(). An empty `log` means that no
// message is looked for, not that the log must be silent.
struct UsableCase {
  const char* what;
  std::string password;
  std::string salt;
  bool usable;
  std::string log;  // expected error line, empty for none
};

// Storage that cannot be opened or decoded must not count as a password, while text that merely
// begins with "01", such as "01xyz", is still a legacy plain one.
TEST_F(PermanentPasswordTest, WhichStoredFormsGiveAPassword) {
  const std::string hash_inner = inner_hash("pw", "salt");
  const UsableCase cases[] = {
      {"nothing stored, no preset", "", "", false, ""},
      {"current form with salt", current_form_under(kUid, hash_inner), "salt", true, ""},
      {"current form without salt", current_form_under(kUid, hash_inner), "", false, ""},
      {"legacy plain", "hunter2", "", true, ""},
      {"short legacy plain beginning with 01", "01xyz", "", true, ""},
      {"legacy sealed", oracle_seal(kUid, "legacy pw"), "", true, ""},
      {"legacy sealed under another key", oracle_seal(kOtherUid, "legacy pw"), "", false,
       "Permanent password storage looks encrypted but cannot be decrypted"},
      {"current form holding no hash", current_form_under(kUid, "junk"), "salt", false,
       "Permanent password storage looks current but cannot be decoded as a hash"},
      {"current form under another key", current_form_under(kOtherUid, hash_inner), "salt", false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // Loads the record first, so that the value placed in CONFIG below is not replaced by a load
    // at the next use.
    Config record = Config::get();
    record.password = c.password;
    record.salt = c.salt;
    {
      // Written directly because Config::set() would also store the record. The block ends the
      // lock before has_permanent_password() looks at the record.
      auto& g = CONFIG();
      std::unique_lock lock(g.mutex);
      g.value = record;  // in memory only: what a load would leave there
    }
    Capture log;
    EXPECT_EQ(Config::has_permanent_password(), c.usable);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

// Storage sealed under another machine's key is never cleared, never taken as a
// plain password, and opens again when that key returns.
TEST_F(PermanentPasswordTest, StorageOfAnotherMachineSurvivesUntouched) {
  // Stores a password under the other UID, then switches to the usual one, so the file holds hash
  // storage that this key cannot open.
  use_uid(kOtherUid);
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  const auto [current, salt] = Config::get_permanent_password_storage_and_salt();

  use_uid(kUid);
  Capture log;
  EXPECT_FALSE(Config::has_permanent_password());
  // Asked twice on purpose: the message about the foreign key must appear once, not at each query.
  EXPECT_FALSE(Config::has_permanent_password());
  EXPECT_EQ(log.count("sealed under another machine's key"), 1u);  // logged once
  // Changes an unrelated field, but a store writes the record again, so the foreign password and
  // its salt have to pass through unaltered.
  Config::set_key_confirmed(true);                                 // any store
  EXPECT_EQ(Config::load().password, current);
  EXPECT_EQ(Config::load().salt, salt);
  EXPECT_FALSE(log.contains("Clearing invalid permanent password storage"));

  use_uid(kOtherUid);
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_EQ(pp::parse_hash_storage(Config::get().password), pp::hash_password("pw", salt));
}

// The same journey for the older form. Here validation reports an error, unlike for the hash form,
// but that error may not lead to clearing the password or the salt.
TEST_F(PermanentPasswordTest, LegacySealedStorageOfAnotherMachineIsNotCleared) {
  use_uid(kOtherUid);
  Config record = Config::get();
  record.password = "legacy pw";
  record.salt = "kept salt";
  // set() seals the plain password for the file, which yields "00" storage under the other
  // machine's key.
  ASSERT_TRUE(Config::set(record));
  const std::string sealed = Config::load().password.str();
  ASSERT_EQ(oracle_open(kOtherUid, sealed), "legacy pw");

  use_uid(kUid);
  Capture log;
  EXPECT_EQ(Config::get().password, sealed);  // not opened: left as it is
  EXPECT_TRUE(
      log.contains("Failed to validate or decrypt permanent password storage: "
                   "Invalid permanent password encrypted hash storage"));
  Config::set_key_confirmed(true);
  // Equality with the first sealed text shows that the unopened value was not taken for a plain
  // password and sealed a second time under the current key.
  EXPECT_EQ(Config::load().password, sealed);
  EXPECT_EQ(Config::load().salt, "kept salt");
  EXPECT_FALSE(log.contains("Clearing invalid permanent password storage"));

  use_uid(kOtherUid);
  EXPECT_EQ(Config::get().password, "legacy pw");
}

// The plain password is sealed on its way to the file and opened on its way back; the restart
// makes the last check read the file and not the record still in memory.
TEST_F(PermanentPasswordTest, LegacyPlainIsStoredSealedAndHeldPlain) {
  Config record = Config::get();
  record.password = "legacy pw";
  ASSERT_TRUE(Config::set(record));
  const std::string stored = Config::load().password.str();
  EXPECT_TRUE(stored.starts_with("00"));
  EXPECT_EQ(oracle_open(kUid, stored), "legacy pw");
  restart();
  EXPECT_EQ(Config::get().password, "legacy pw");
}

TEST_F(PermanentPasswordTest, Salt) {
  // The first call makes a salt and stores it at once; a second call must return the same one,
  // because hashes depend on it.
  const std::string made = Config::get_salt();
  ASSERT_EQ(made.size(), 32u);
  EXPECT_EQ(Config::load().salt, made);
  EXPECT_EQ(Config::get_salt(), made);

  // A legacy plain password is not tied to the salt.
  Config record = Config::get();
  record.password = "legacy";
  ASSERT_TRUE(Config::set(record));
  Config::set_salt("replaced");
  EXPECT_EQ(Config::get().salt, "replaced");

  // The hash form is.
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  Capture log;
  Config::set_salt("refused");
  EXPECT_TRUE(log.contains("Refusing to set salt because permanent password is hashed"));
  EXPECT_EQ(Config::get().salt, "replaced");

  // Builds the odd state of hash storage without a salt. There is no salt left to protect, so
  // set_salt() warns and stores the new one instead of refusing.
  record = Config::get();
  record.salt.clear();
  ASSERT_TRUE(Config::set(record));
  Config::set_salt("after warning");
  EXPECT_TRUE(log.contains("Salt is empty but permanent password is hashed and salt is empty"));
  EXPECT_EQ(Config::load().salt, "after warning");
}

}  // namespace
