// The identity record: first-use initialisation of CONFIG, the file form and its
// tolerance, storing from a copy, replacing the record and the confirmation flags.

#include <gtest/gtest.h>

#include <functional>

#include "identity_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace {

using namespace qem_common::config;
using identity_test::IdentityFixture;
using identity_test::kOtherUid;
using identity_test::kUid;
using qem_common::log::Capture;
namespace ps = qem_common::password_security;

// stored_json goes through toml_as_json instead of Config::load, so a test can judge the written
// file without relying on the reader that belongs to the code under test.
class ConfigRecordTest : public IdentityFixture {
 protected:
  // The value of `key` in the stored file, as tomllib's JSON shows it.
  std::string stored_json() const { return toml_as_json(""); }
};

TEST_F(ConfigRecordTest, NoFile_MakesAnIdAndWritesTheDefaultRecord) {
  Capture log;
  EXPECT_EQ(Config::get().id, "12345");
  EXPECT_EQ(log.count("ID is invalid, generating new one"), 1u);
  EXPECT_TRUE(log.contains("Generated id 12345"));

  // The file holds every key but id, in the record's order, with the ID sealed.
  const std::string text = read_record("");
  // Each search starts at the previous hit, so the loop checks the order of the keys as well as
  // their presence. The JSON compared below lists its keys alphabetically and could not show the
  // order.
  std::size_t at = 0;
  for (const char* key : {"enc_id = ", "password = ", "salt = ", "key_pair = ", "key_confirmed = ",
                          "[keys_confirmed]"}) {
    std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in\n" << text;
    at = found;
  }
  // The leading newline keeps this from matching the end of "enc_id = ".
  EXPECT_EQ(text.find("\nid = "), std::string::npos);
  const std::string enc_id = Config::load().enc_id;
  // The sealed ID is read back and spliced into the expected text, so this comparison pins the
  // other values and rejects extra keys. That the sealed text really holds the ID is left to
  // oracle_open below.
  EXPECT_EQ(stored_json(),
            "{\"enc_id\": \"" + enc_id +
                "\", \"key_confirmed\": false, \"key_pair\": [[], []], \"keys_confirmed\": {}, "
                "\"password\": \"\", \"salt\": \"\"}");
  EXPECT_EQ(oracle_open(kUid, enc_id), "12345");
}

// The two flags are separate because a plain ID is kept and still causes a rewrite: 'plain-7'
// survives, but the file must then carry it sealed.
struct InitCase {
  const char* what;
  std::function<std::string()> file;
  std::string id;       // the ID CONFIG ends with
  bool regenerated;     // "ID is invalid, generating new one" logged
  bool file_rewritten;  // the file was stored at initialisation
};

TEST_F(ConfigRecordTest, Initialisation_OpensKeepsOrReplacesTheId) {
  // Text sealed for kUid is accepted under enc_id but not under id, where the same text leads to a
  // new ID. A number under id counts as no ID, so id = 7 ends with 12345 just like the file that
  // has only a salt.
  const InitCase cases[] = {
      {"enc_id of this machine", [] { return "enc_id = '" + oracle_seal(kUid, "dev-42") + "'\n"; },
       "dev-42", false, false},
      {"enc_id of another machine",
       [] { return "enc_id = '" + oracle_seal(kOtherUid, "dev-42") + "'\n"; }, "12345", true, true},
      {"plain id without enc_id", [] { return std::string("id = 'plain-7'\n"); }, "plain-7", false,
       true},
      {"sealed text in the id key", [] { return "id = '" + oracle_seal(kUid, "dev-42") + "'\n"; },
       "12345", true, true},
      {"no id at all", [] { return std::string("salt = 'x'\n"); }, "12345", true, true},
      {"id of the wrong type", [] { return std::string("id = 7\n"); }, "12345", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // CONFIG is initialised on first use, so each pass has to restart before it writes its file;
    // otherwise get() would answer from the previous case.
    restart();
    write_record("", c.file());
    // Taken after write_record and before get(), so a difference afterwards comes from a store
    // made by initialisation.
    const unsigned long before = file_identity("");
    Capture log;
    EXPECT_EQ(Config::get().id, c.id);
    EXPECT_EQ(log.contains("ID is invalid, generating new one"), c.regenerated);
    EXPECT_EQ(file_identity("") != before, c.file_rewritten);
    // Whatever happened, the file now carries the ID sealed and never in plain.
    EXPECT_EQ(oracle_open(kUid, Config::load().enc_id), c.id);
    EXPECT_EQ(read_record("").find("\nid = "), std::string::npos);
    // The search for "\nid = " cannot see a key on the very first line, so the start of the file
    // is checked separately.
    EXPECT_FALSE(read_record("").starts_with("id = "));
  }
}

TEST_F(ConfigRecordTest, NoQualifyingInterface_ThreeAttemptsAndNothingStored) {
  interfaces_.list = std::vector<macsys::InterfaceAddress>{};
  Capture log;
  EXPECT_EQ(Config::get().id, "");
  // Counted before the get_id calls below, because those make further attempts of their own.
  EXPECT_EQ(log.count("Failed to generate new id"), 3u);
  EXPECT_FALSE(std::filesystem::exists(record_path("")));
  // get_id tries again each time, and still writes nothing.
  EXPECT_EQ(Config::get_id(), "");
  EXPECT_EQ(Config::get_id(), "");
  EXPECT_FALSE(std::filesystem::exists(record_path("")));
}

// Fields that edit leaves alone keep their defaults, which is also what the reader must give for a
// key it drops.
Config record_with(const std::function<void(Config&)>& edit) {
  Config r;
  edit(r);
  return r;
}

struct ReadCase {
  const char* what;
  std::string file;
  Config expected;
  bool load_failure;  // "Failed to load config" logged
};

TEST_F(ConfigRecordTest, Reader_ToleratesMisfitsKeyByKey) {
  const std::string base = "enc_id = 'e'\npassword = 'p'\nsalt = 's'\n";
  // The inner lambda holds edit by reference; this is sound because record_with runs it before
  // returning. The shared fields are set first, so edit has the last word.
  const auto with_base = [](const std::function<void(Config&)>& edit) {
    return record_with([&](Config& r) {
      r.enc_id = "e";
      r.password = "p";
      r.salt = "s";
      edit(r);
    });
  };
  // A misfit costs the whole key it belongs to and nothing more. One element of 256 drops both
  // arrays of key_pair, and one non-boolean drops a = true from keys_confirmed as well, while
  // enc_id, password and salt survive. Text that does not parse, which includes a duplicate key,
  // gives the default record and the logged failure.
  const ReadCase cases[] = {
      {"empty file", "", Config{}, false},
      {"whole record",
       base + "key_pair = [[1, 2], [3]]\nkey_confirmed = true\n[keys_confirmed]\na = true\n"
              "b = false\n",
       with_base([](Config& r) {
         // The first array is the secret key and the second the public key, one byte per number.
         r.key_pair = KeyPair("\x01\x02", "\x03");
         r.key_confirmed = true;
         r.keys_confirmed = {{"a", true}, {"b", false}};
       }),
       false},
      {"id is read", "id = 'abc'\n", record_with([](Config& r) { r.id = "abc"; }), false},
      {"key_confirmed as a string", base + "key_confirmed = 'true'\n", with_base([](Config&) {}),
       false},
      {"key_pair with one array", base + "key_pair = [[1, 2]]\n", with_base([](Config&) {}), false},
      {"key_pair with three arrays", base + "key_pair = [[1], [2], [3]]\n",
       with_base([](Config&) {}), false},
      {"key_pair element 256", base + "key_pair = [[1, 256], [3]]\n", with_base([](Config&) {}),
       false},
      {"key_pair element negative", base + "key_pair = [[-1], [3]]\n", with_base([](Config&) {}),
       false},
      {"key_pair element a string", base + "key_pair = [[1, 'a'], [3]]\n",
       with_base([](Config&) {}), false},
      {"key_pair a string", base + "key_pair = 'x'\n", with_base([](Config&) {}), false},
      {"secret key without public key", base + "key_pair = [[7], []]\n",
       with_base([](Config& r) { r.key_pair = KeyPair("\x07", ""); }), false},
      {"keys_confirmed with one non-boolean", base + "[keys_confirmed]\na = true\nb = 'x'\n",
       with_base([](Config&) {}), false},
      {"keys_confirmed not a table", base + "keys_confirmed = 5\n", with_base([](Config&) {}),
       false},
      {"text fields of the wrong type", "enc_id = 1\npassword = []\nsalt = true\n", Config{},
       false},
      {"unknown key", base + "Salt = 'x'\nother = 1\n", with_base([](Config&) {}), false},
      {"duplicate key", base + "salt = 't'\n", Config{}, true},
      {"syntax error", "enc_id = = 'e'\n", Config{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_record("", c.file);
    Capture log;
    // load() only reads: the text 'e' stays in enc_id unopened, and a missing id is not generated
    // here.
    EXPECT_EQ(Config::load(), c.expected);
    EXPECT_EQ(log.contains("Failed to load config '" + record_path("").string() + "'"),
              c.load_failure);
  }
}

TEST_F(ConfigRecordTest, TraceLineMasksPasswordSaltAndKeyPair) {
  write_record("",
               "id = 'dev-1'\npassword = 'pw-secret'\nsalt = 'salt-secret'\n"
               "key_pair = [[201, 202], [203]]\n");
  Capture log;
  Config::load();
  // Kept in a variable so that begin, end and the iterator found all belong to one container that
  // outlives the checks.
  auto records = log.records();
  auto it = std::find_if(records.begin(), records.end(),
                         [](const auto& r) { return r.message.starts_with("Config {"); });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, qem_common::log::Level::Trace);
  // A readable ID shows that the line describes the record just written, so the missing secrets
  // below are not explained by an empty record.
  EXPECT_NE(it->message.find("\"dev-1\""), std::string::npos);
  // The key byte 201 is looked for both as decimal digits and as the raw byte 0xc9, since either
  // form would reveal it.
  for (const char* secret : {"pw-secret", "salt-secret", "201", "\xc9"}) {
    EXPECT_EQ(it->message.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ConfigRecordTest, UnreadableFile_IsCopiedAsideBeforeInitialisationReplacesIt) {
  // The first text breaks TOML syntax. The second is well formed except for the byte 0xff, which
  // can never occur in UTF-8.
  const std::string cases[] = {"enc_id = = 'broken'\n", "salt = '\xff'\n"};
  for (const auto& garbage : cases) {
    restart();
    write_record("", garbage);
    // Without this, the copy from the previous pass could stand in for one that was not made.
    // remove() accepts a file that does not exist.
    std::filesystem::remove(record_path("").string() + ".bad");
    EXPECT_EQ(Config::get().id, "12345");
    auto bad = record_path("");
    // += extends the file name itself, where /= would add a path component.
    bad += ".bad";
    EXPECT_EQ(identity_support::read_file(bad), garbage);
    EXPECT_EQ(oracle_open(kUid, Config::load().enc_id), "12345");
  }
}

// The reader has no field for the key, so a file written from the record cannot carry it over.
TEST_F(ConfigRecordTest, UnknownKeyDisappearsAtTheNextStore) {
  write_record("", "id = 'dev-1'\nextra = 'x'\n");
  EXPECT_EQ(Config::get().id, "dev-1");  // stored at once: plain ID
  EXPECT_EQ(read_record("").find("extra"), std::string::npos);
}

TEST_F(ConfigRecordTest, Set_ComparesEveryFieldAndStoresOnlyOnChange) {
  const Config live = Config::get();
  const unsigned long before = file_identity("");
  EXPECT_FALSE(Config::set(live));
  EXPECT_EQ(file_identity(""), before);

  // The edits add up, because each pass starts from the live record. The last one therefore turns
  // an existing "k" from true to false, which is noticed only if the maps are compared by value
  // and not just by key.
  const std::function<void(Config&)> edits[] = {
      [](Config& r) { r.id = "other-id"; },
      [](Config& r) { r.salt = "s2"; },
      [](Config& r) { r.key_pair.public_key = "\x01"; },
      [](Config& r) { r.key_confirmed = true; },
      [](Config& r) { r.keys_confirmed["k"] = true; },
      [](Config& r) { r.keys_confirmed["k"] = false; },
  };
  for (const auto& edit : edits) {
    Config next = Config::get();
    edit(next);
    const unsigned long previous = file_identity("");
    EXPECT_TRUE(Config::set(next));
    EXPECT_NE(file_identity(""), previous);
    EXPECT_EQ(Config::get(), next);
    Config reloaded = Config::load();
    EXPECT_EQ(oracle_open(kUid, reloaded.enc_id), next.id);
    // The file has no plain id and holds the ID sealed, while memory keeps enc_id as it was given.
    // These two fields are checked through oracle_open and then levelled, so that the comparison
    // covers the rest.
    reloaded.id = next.id;
    reloaded.enc_id = next.enc_id;
    EXPECT_EQ(reloaded, next);
  }
}

// Equal text for the whole file means that the sealed fields also come out the same when their
// input has not changed.
TEST_F(ConfigRecordTest, StoringAnUnchangedRecordRewritesTheSameText) {
  Config record = Config::get();
  record.password = "legacy-plain";
  ASSERT_TRUE(Config::store(record));
  const std::string first = read_record("");
  ASSERT_TRUE(Config::store(record));
  EXPECT_EQ(read_record(""), first);
  // The record in memory was not touched by storing.
  EXPECT_EQ(record.password, "legacy-plain");
  // The file leaves out the plain id, but the caller's record must not lose it.
  EXPECT_FALSE(record.id.empty());
}

TEST_F(ConfigRecordTest, SetKeyConfirmed_ChangesOnlyOnADifferentValue) {
  Config record = Config::get();
  // The map needs an entry from the start, or keeping it and clearing it would look the same.
  record.keys_confirmed = {{"rs1", true}};
  ASSERT_TRUE(Config::set(record));

  unsigned long before = file_identity("");
  Config::set_key_confirmed(false);  // already false: nothing, map kept
  EXPECT_EQ(file_identity(""), before);
  EXPECT_EQ(Config::get().keys_confirmed.size(), 1u);

  // Turning the flag on keeps the per-server entries; only the change from true to false below
  // empties them.
  Config::set_key_confirmed(true);
  EXPECT_TRUE(Config::get_key_confirmed());
  EXPECT_EQ(Config::get().keys_confirmed.size(), 1u);
  EXPECT_NE(file_identity(""), before);

  Config::set_key_confirmed(false);
  EXPECT_FALSE(Config::get_key_confirmed());
  EXPECT_TRUE(Config::get().keys_confirmed.empty());
  // Read from the file again, to show that the emptied map was stored and not just cleared in
  // memory.
  EXPECT_EQ(Config::load().keys_confirmed.size(), 0u);
  EXPECT_FALSE(Config::load().key_confirmed);
}

// An "01" storage that opens, placed with the given salt.
std::string sealed_current(std::string_view inner) {
  // The "01" stays outside the sealed box as a plain prefix. EXPECT is used because gtest's ASSERT
  // macros need a function that returns void.
  auto sealed = ps::machine_secretbox(inner, true);
  EXPECT_TRUE(sealed.has_value());
  return "01" + ps::base64_encode(*sealed);
}

TEST_F(ConfigRecordTest, Store_ClearsInvalidPasswordStorageInTheFileOnly) {
  struct Case {
    const char* what;
    std::string password;
    std::string salt;
    std::string error;
  };
  // In both cases the outer layer opens, so the refusal comes from what is inside or beside it:
  // content that is no hash, or a proper hash without the salt it needs.
  const Case cases[] = {
      {"current form without a hash inside", sealed_current("not a hash"), "salt",
       "Invalid permanent password encrypted hash storage"},
      {"current form with an empty salt",
       sealed_current("00" + ps::base64_encode(std::string(32, 'h'))), "",
       "Permanent password hash storage requires a non-empty salt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config record = Config::get();
    record.password = c.password;
    record.salt = c.salt;
    Capture log;
    // Clearing does not count as a failed store; the rest of the record is still written.
    EXPECT_TRUE(Config::store(record));
    EXPECT_TRUE(log.contains("Clearing invalid permanent password storage before storing config: " +
                             c.error));
    const Config stored = Config::load();
    EXPECT_EQ(stored.password, "");
    // Password and salt go together: the first case brings the salt "salt", and it is cleared too.
    EXPECT_EQ(stored.salt, "");
    EXPECT_EQ(record.password, c.password);  // memory keeps its values
  }
}

}  // namespace
