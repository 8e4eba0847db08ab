// Sealed secrets: the text form, the open order (versioned, zero nonce, public-key
// fallback), the limits, cross-checked against PyNaCl's SecretBox; the machine UID
// with its retry loop and cache.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace {

namespace ps = qem_common::password_security;
using config_test::ConfigFixture;
using config_test::kTestUid;
using qem_common::log::Capture;

// Seals secrets under keys derived from a machine UID and checks what opens, what is left alone
// and what reaches the config file. The tests change the UID through the fixture's double and
// clear the cached value, which acts as a restart on another machine. Boxes made directly with
// libsodium or by a PyNaCl script give an independent view of both sealed forms. Later tests
// follow the same rules through Config2 stores, then cover the UID retry loop, strict Base64 and
// the machine-id file.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // Iterating as unsigned char keeps bytes from 0x80 up as positive indexes: 0xC3 gives 12 and
    // 3, so "c3".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The machine key by its rule, made here independently of the code under test.
std::array<unsigned char, 32> key_of(std::string_view uid) {
  // The zero fill matters for short UIDs: "short-uid" gives 9 bytes followed by 23 zeros, while a
  // UID over 32 bytes is cut at 32.
  std::array<unsigned char, 32> key{};
  std::copy_n(uid.begin(), std::min<std::size_t>(uid.size(), 32), key.begin());
  return key;
}

// A zero-nonce secret box of `plain`, the form older files hold.
std::string legacy_box(std::string_view plain, std::string_view uid) {
  // libsodium puts a 16-byte tag before the ciphertext, so the 6 bytes of "secret" give a box of
  // 22.
  std::string out(plain.size() + crypto_secretbox_MACBYTES, '\0');
  const std::array<unsigned char, 24> zero{};
  const auto key = key_of(uid);
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        zero.data(), key.data());
  return out;
}

// PyNaCl's view of a text we sealed: "<plain hex> <form>", or why it failed.
std::string run_oracle_open(const std::string& uid, const std::string& sealed_text) {
  auto r = config_test::run_oracle("nacl_oracle.py", {"open", uid, sealed_text});
  // A failed run yields a text starting with "exit", which cannot equal an expected hex result, so
  // the mismatch shows the script's error.
  return r.exit_code == 0 ? trimmed(r.out) : "exit " + std::to_string(r.exit_code) + " " + r.err;
}

class SealingTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // sodium_init gives 1 when the library is already initialised, so both 0 and 1 count as
    // success. legacy_box calls libsodium directly and needs this done first.
    ASSERT_GE(sodium_init(), 0);
  }
  // Simulates a restart on a machine whose UID is now `uid`.
  void change_uid(std::optional<std::string> uid) {
    // The new UID must be in place before the cache is cleared, and clearing is needed because a
    // UID once read is served from the cache. The empty pause function lets the retry loop run
    // without waiting.
    uid_.set(std::move(uid));
    qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  }
  std::string sealed(std::string_view plain) {
    auto s = ps::encrypt_str(plain, ps::kSecretCharLimit);
    EXPECT_TRUE(s.has_value());
    return s.value_or("");
  }
};

TEST_F(SealingTest, SealedText_HasTheStatedFormAndOpens) {
  const std::string a = sealed("secret");
  const std::string b = sealed("secret");
  EXPECT_NE(a, b);  // a new nonce each time
  for (const auto& s : {a, b}) {
    // 41 bytes of overhead are 1 version byte, a 24-byte nonce and a 16-byte tag. With the 6 of
    // "secret" that makes 47, rounded up to 16 Base64 groups, so 64 characters plus the "00"
    // marker.
    EXPECT_EQ(s.size(), 2 + 4 * ((6 + 41 + 2) / 3));
    EXPECT_TRUE(s.starts_with("00"));
    auto bytes = ps::base64_decode(s.substr(2));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 6u + 41u);
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x01);
    // The fields are the text, whether it was opened, and whether the value still has to be stored
    // in sealed form.
    EXPECT_EQ(ps::decrypt_str(s), (ps::DecryptedText{"secret", true, false}));
  }
  // The empty text is never sealed.
  EXPECT_EQ(sealed(""), "");
  EXPECT_EQ(ps::decrypt_str(""), (ps::DecryptedText{"", false, false}));
}

TEST_F(SealingTest, Decrypt_TellsPlainFromSealedThatDoesNotOpen) {
  std::string foreign;
  {
    change_uid("ANOTHER-MACHINE-UUID-0000000000000000");
    foreign = sealed("elsewhere");
    change_uid(std::string(kTestUid));
  }
  // Sixteen bytes is the size of a tag alone, the shortest content that counts as sealed; one byte
  // less would be taken for plain text.
  const std::string random16 = "00" + ps::base64_encode(std::string(16, '\x07'));
  struct Case {
    const char* name;
    std::string stored;
    bool should_store;
  };
  // The last field separates the two kinds of failure. Text that lacks the sealed shape is plain
  // and should be stored sealed, while text that has the shape but does not open must not be
  // sealed over.
  const Case cases[] = {
      {"plain", "plain", true},
      {"just the marker", "00", true},
      {"marker and not Base64", "00!!!!", true},
      {"Base64 without its fill", "00QUI", true},
      {"Base64 of fewer than 16 bytes", "00" + ps::base64_encode("short"), true},
      {"sealed on another machine", foreign, false},
      {"16 bytes that do not open", random16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In every case the input comes back untouched and marked as not opened, so a caller still has
    // the stored text to write back.
    EXPECT_EQ(ps::decrypt_str(c.stored), (ps::DecryptedText{c.stored, false, c.should_store}));
  }
}

TEST_F(SealingTest, Encrypt_LimitsCountCharactersAndSealedTextsStayAsTheyAre) {
  const std::string two_byte = "\xC3\xA9";
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += two_byte;
  EXPECT_TRUE(ps::encrypt_str(std::string(128, 'x'), 128).has_value());
  EXPECT_TRUE(ps::encrypt_str(wide, 128).has_value());  // 256 bytes, 128 characters
  EXPECT_FALSE(ps::encrypt_str(std::string(129, 'x'), 128).has_value());
  EXPECT_FALSE(ps::encrypt_str(wide + "x", 128).has_value());
  EXPECT_TRUE(ps::encrypt_str(std::string(1000, 'x'), ps::kTrustedDevicesCharLimit).has_value());

  const std::string s = sealed("pin");
  Capture capture;
  // Text that already looks sealed is returned as it is, which prevents a second layer, and the
  // event is logged once.
  EXPECT_EQ(ps::encrypt_str(s, 128).value(), s);
  EXPECT_EQ(capture.count("Duplicate encryption!"), 1u);
  // "00" and Base64 of fewer than 16 bytes does not look sealed: sealed like any text.
  const std::string not_sealed = "00" + ps::base64_encode("tiny");
  // The round trip shows that a user's text which merely begins like a sealed one is not lost: its
  // 4 decoded bytes are too few to count as a box.
  EXPECT_EQ(ps::decrypt_str(sealed(not_sealed)).text, not_sealed);
}

TEST_F(SealingTest, Open_TriesTheVersionedFormThenTheZeroNonceForm) {
  // Legacy boxes whose first byte happens to be the version marker: short ones are
  // only tried as legacy; long ones fail as versioned first, then open as legacy.
  bool short_seen = false, long_seen = false;
  // The first byte of a box is part of its tag, so about one box in 256 starts with 0x01. Each
  // length gets up to 2500 tries, and the fixed key and zero nonce make each run produce the same
  // boxes.
  for (int n = 0; n < 5000 && !(short_seen && long_seen); ++n) {
    // Even numbers give boxes of at most 21 bytes, such as 2 + 16 = 18 for "p0". Odd ones give at
    // least 42 + 16 = 58, so the two kinds fall on either side of the 41 bytes a versioned box
    // needs.
    const std::string plain =
        (n % 2 == 0 ? "p" : "a plain text well over twenty-five bytes ") + std::to_string(n);
    const std::string box = legacy_box(plain, kTestUid);
    if (static_cast<unsigned char>(box[0]) != 0x01) continue;
    (box.size() < 41 ? short_seen : long_seen) = true;
    EXPECT_EQ(ps::decrypt_str("00" + ps::base64_encode(box)),
              (ps::DecryptedText{plain, true, false}));
  }
  // Without this check the test would pass even if no box had started with the marker and nothing
  // had been compared.
  EXPECT_TRUE(short_seen && long_seen);
}

TEST_F(SealingTest, PyNaCl_OpensOurSealsAndWeOpenItsBothForms) {
  if (!config_test::python_has("nacl.secret")) GTEST_SKIP() << "python3-nacl is not installed";
  // The key rule for UIDs longer than, exactly and shorter than 32 bytes.
  const std::string uids[] = {kTestUid, std::string(32, 'K'), "short-uid"};
  const std::string plains[] = {"1234", "", "p\xC3\xA4ss 'w\"ord\n", std::string(128, 'z')};
  for (const auto& uid : uids) {
    SCOPED_TRACE(uid);
    change_uid(uid);
    for (const auto& plain : plains) {
      // encrypt_str leaves the empty text unsealed, so there is nothing of ours to open. The
      // oracle does seal it, and the loop below expects that box to open as an empty text.
      if (!plain.empty()) {
        auto mine = run_oracle_open(uid, sealed(plain));
        EXPECT_EQ(mine, hex(plain) + " v1");
      }
      for (const char* form : {"seal-v1", "seal-legacy"}) {
        // Hex carries quotes, newlines and non-ASCII bytes unchanged through the command line.
        auto r = config_test::run_oracle("nacl_oracle.py", {form, uid, hex(plain)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(ps::decrypt_str(trimmed(r.out)), (ps::DecryptedText{plain, true, false})) << form;
      }
    }
  }
}

TEST_F(SealingTest, PublicKeyFallback_OpensOldValuesButNeverSeals) {
  if (!config_test::python_has("nacl.secret")) GTEST_SKIP() << "python3-nacl is not installed";
  const std::string public_key(32, '\x5a');
  // A value sealed by an older build while the UID could not be read.
  auto r = config_test::run_oracle("nacl_oracle.py",
                                   {"seal-v1", "hex:" + hex(public_key), hex("old secret")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string old_value = trimmed(r.out);
  // With no public-key source installed and a different machine UID, the value keeps its stored
  // form and is not marked for storing.
  EXPECT_EQ(ps::decrypt_str(old_value), (ps::DecryptedText{old_value, false, false}));

  int generated = 0;
  // The first function reads an existing public key and the second makes one; the counter shows
  // whether the second was called.
  ps::set_device_public_key_source({
      [&] { return std::optional<std::string>(public_key); },
      [&] {
        ++generated;
        return public_key;
      },
  });
  EXPECT_EQ(ps::decrypt_str(old_value), (ps::DecryptedText{"old secret", true, false}));
  // Unchanged content keeps the old stored text.
  EXPECT_EQ(ps::encrypt_if_changed("old secret", old_value).value(), old_value);

  // The UID cannot be read: the public key stands in for machine_uid(), yet nothing
  // is sealed with it.
  change_uid(std::nullopt);
  EXPECT_EQ(qem_common::machine_uid(), public_key);
  EXPECT_GE(generated, 1);
  EXPECT_FALSE(ps::encrypt_str("new secret", 128).has_value());
  EXPECT_FALSE(ps::machine_secretbox("new secret", true).has_value());
  // Changed content needs a fresh seal, and that fails without a UID. The old value still opens
  // afterwards, so losing the UID blocks new seals but not reading.
  EXPECT_FALSE(ps::encrypt_if_changed("changed", old_value).has_value());
  EXPECT_EQ(ps::decrypt_str(old_value).text, "old secret");
}

TEST_F(SealingTest, ChangedMachineUid_LeavesSealedValuesAsTheyAre) {
  const std::string s = sealed("bound to the first machine");
  change_uid("SECOND-MACHINE-0000-0000-000000000000");
  // Under the second UID the box does not open, and the last flag stays false so that the value is
  // kept for the machine that can read it.
  EXPECT_EQ(ps::decrypt_str(s), (ps::DecryptedText{s, false, false}));
  {
    // A record holding the unopened text writes it back unchanged.
    Capture capture;
    EXPECT_EQ(ps::encrypt_if_changed(s, s).value(), s);
    EXPECT_TRUE(capture.contains("Duplicate encryption!"));
  }
  change_uid(std::string(kTestUid));
  EXPECT_EQ(ps::decrypt_str(s).text, "bound to the first machine");
}

TEST_F(SealingTest, NoMachineKey_StoreKeepsThePreviousSealedTextAndReportsIt) {
  namespace cfg = qem_common::config;
  ASSERT_TRUE(cfg::Config2::set_socks(cfg::Socks5Server("socks5://p:1", "u", "first")));
  // The record in memory holds the clear proxy password, so storing it with the PIN added seals
  // both; the load below then gives their sealed texts for comparison.
  cfg::Config2 pinned = cfg::Config2::get();
  pinned.unlock_pin = "2468";
  ASSERT_TRUE(cfg::Config2::set(pinned));
  const cfg::Config2 before = cfg::Config2::load();

  change_uid(std::nullopt);
  Capture capture;
  // The store reports failure yet keeps the old sealed password in the file, neither dropping it
  // nor writing the new one in clear.
  EXPECT_FALSE(cfg::Config2::set_socks(cfg::Socks5Server("socks5://p:1", "u", "second")));
  EXPECT_TRUE(capture.contains("Failed to seal the proxy password for storing"));
  const cfg::Config2 after = cfg::Config2::load();
  EXPECT_EQ(after.socks->password, before.socks->password);
  EXPECT_EQ(after.unlock_pin, before.unlock_pin);  // unchanged secret: same text
  EXPECT_EQ(read_record("2").find("second"), std::string::npos);
  EXPECT_EQ(cfg::Config2::get_socks()->password, "second");  // memory keeps the change

  // Once the UID can be read again, the next store seals the new password.
  change_uid(std::string(kTestUid));
  // Changing an unrelated field stores the whole record, so the password that memory kept is
  // sealed on this occasion.
  EXPECT_TRUE(cfg::Config2::set_nat_type(2));
  EXPECT_EQ(ps::decrypt_str(cfg::Config2::load().socks->password).text, "second");
}

TEST_F(SealingTest, OverLimitSecret_IsNeverWrittenInClear) {
  namespace cfg = qem_common::config;
  ASSERT_TRUE(cfg::Config2::set_socks(cfg::Socks5Server("socks5://p:1", "u", "short")));
  const std::string previous = cfg::Config2::load().socks->password.str();
  // One character over the limit of 128, the smallest length that must be refused.
  const std::string long_password(129, 'L');
  Capture capture;
  EXPECT_FALSE(cfg::Config2::set_socks(cfg::Socks5Server("socks5://p:1", "u", long_password)));
  EXPECT_TRUE(capture.contains("secret is longer than 128 characters"));
  EXPECT_EQ(cfg::Config2::load().socks->password, previous);
  EXPECT_EQ(read_record("2").find(long_password), std::string::npos);

  cfg::Config2 r = cfg::Config2::get();
  r.unlock_pin = std::string(200, '9');
  // Storing a record directly obeys the same limit as the setter above, here for the PIN.
  EXPECT_FALSE(cfg::Config2::store(r));
  EXPECT_EQ(read_record("2").find(r.unlock_pin), std::string::npos);
}

TEST_F(SealingTest, MachineUid_RetriesOnceThenQueriesOnEachCall) {
  struct Case {
    std::string account;
    int attempts;
  };
  // Root gets 16 attempts and other accounts 8. Trailing NULs in the name are ignored, but the
  // whole name must match, so "rooted" counts as an ordinary account.
  const Case cases[] = {
      {"someone", 8}, {"root", 16}, {std::string("root\0\0", 6), 16}, {"rooted", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    user_db_.name = c.account;
    int pauses = 0;
    uid_.set(std::nullopt);
    const int queries_before = uid_.queries();
    qem_common::test_hooks::reset_machine_uid([&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(50));
      ++pauses;
    });
    Capture capture;
    EXPECT_EQ(qem_common::machine_uid(), "");  // no key-pair source installed
    EXPECT_EQ(pauses, c.attempts);
    // Each attempt queries once and then pauses, and one last query follows the loop: 8 attempts
    // make 9 queries for "someone".
    EXPECT_EQ(uid_.queries() - queries_before, c.attempts + 1);
    EXPECT_EQ(capture.count("Failed to get machine uid in macOS retry #"),
              static_cast<std::size_t>(c.attempts));
    EXPECT_TRUE(capture.contains("Failed to get machine uid in macOS retry #0: test double"));
    EXPECT_EQ(capture.count("Failed to get machine uid: test double: no platform UUID"), 1u);
    // Not cached: the next call queries again, without the retry loop.
    qem_common::machine_uid();
    EXPECT_EQ(uid_.queries() - queries_before, c.attempts + 2);
  }
}

TEST_F(SealingTest, MachineUid_FirstSuccessIsCachedAndFailureLinesAreCapped) {
  // Three failures are fewer than the 8 attempts of the shortest loop, so the fourth query
  // succeeds inside it and its result is cached.
  uid_.fail_next(3);
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  EXPECT_EQ(qem_common::machine_uid(), kTestUid);
  const int queries = uid_.queries();
  uid_.set("CHANGED-LATER");
  EXPECT_EQ(qem_common::machine_uid(), kTestUid);
  EXPECT_EQ(uid_.queries(), queries);

  uid_.set(std::nullopt);
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  Capture capture;
  for (int i = 0; i < 40; ++i) qem_common::machine_uid();
  // All 40 calls fail but 30 lines are logged. The colon in the searched text keeps the retry
  // lines, which read "uid in macOS retry", out of the count.
  EXPECT_EQ(capture.count("Failed to get machine uid: "), 30u);
}

TEST(Base64Test, DecodingIsStrict) {
  // "QR==" shows the stray-bit rule: one byte uses the first 6 bits and 2 of the next 6, so the
  // last 4 must be zero. Q is 010000 and passes, R is 010001 and does not.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QQ", std::nullopt},
      {"QR==", std::nullopt},  // stray bits
      {"QQ==\n", std::nullopt},
      {"Q Q==", std::nullopt},
      {"QQ==QQ==", std::nullopt},
      {"-_8=", std::nullopt},  // URL-safe alphabet
      {"+/8=", std::string("\xfb\xff", 2)},
      // Bytes outside the alphabet, which libsodium alone would read as "/".
      {"\x80/8=", std::nullopt},
      {"+\xff" "8=", std::nullopt},
      {"+/\xc3\xa9", std::nullopt},
      {std::string("+/8\0", 4), std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ps::base64_decode(text), bytes);
    if (bytes) {
      // Every accepted text must also be what the encoder produces, so one byte string has exactly
      // one accepted spelling.
      EXPECT_EQ(ps::base64_encode(*bytes), text);
    }
  }
}

// Texts of the sealed shape but with bytes from 0x80 up in their Base64 part: a
// non-ASCII character stands where two alphabet characters would.
std::string non_ascii_sealed_shape() {
  // After the marker come 2 + 20 + 2 = 24 bytes. Were the two non-ASCII bytes taken for alphabet
  // characters, this would decode to 16 bytes and pass as sealed.
  return "00" + std::string("\xc3\xa9") + std::string(20, 'A') + "==";
}

TEST_F(SealingTest, TextWithBytesOutsideTheAlphabet_DoesNotLookSealedAndIsSealed) {
  const std::string shape = non_ascii_sealed_shape();
  EXPECT_FALSE(ps::looks_sealed(shape));
  EXPECT_EQ(ps::decrypt_str(shape), (ps::DecryptedText{shape, false, true}));
  // An unlock PIN and a proxy password of that shape reach the file sealed.
  namespace cfg = qem_common::config;
  cfg::Config2::set_unlock_pin(shape);
  ASSERT_TRUE(cfg::Config2::set_socks(cfg::Socks5Server("socks5://p:1", "u", shape)));
  const cfg::Config2 stored = cfg::Config2::load();
  EXPECT_NE(stored.unlock_pin, shape);
  EXPECT_EQ(ps::decrypt_str(stored.unlock_pin).text, shape);
  ASSERT_TRUE(stored.socks.has_value());
  EXPECT_NE(stored.socks->password, shape);
  EXPECT_EQ(ps::decrypt_str(stored.socks->password).text, shape);
  // Looking at the raw file covers both fields at once and does not depend on the loader.
  EXPECT_EQ(read_record("2").find(shape), std::string::npos);
}

TEST(MachineIdFileTest, GivesThePlatformUuidForm) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zx-machine-id-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Exactly 32 hex digits are accepted, put in upper case and split 8-4-4-4-12. The last two cases
  // have 31 and 33 digits.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"3d1219c7c4c5404aa1f6d2a48adfda4a\n", "3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4A"},
      {"00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"", std::nullopt},
      {"uninitialized\n", std::nullopt},
      {"3d1219c7c4c5404aa1f6d2a48adfda4", std::nullopt},
      {"3d1219c7c4c5404aa1f6d2a48adfda4a0", std::nullopt},
  };
  int n = 0;
  for (const auto& [content, uuid] : cases) {
    SCOPED_TRACE(content);
    const auto file = dir / std::to_string(++n);
    config_test::write_file(file, content);
    auto got = macsys::create_machine_uid_source(file)->platform_uuid();
    EXPECT_EQ(got.has_value(), uuid.has_value());
    if (got && uuid) {
      EXPECT_EQ(*got, *uuid);
    }
  }
  auto missing = macsys::create_machine_uid_source(dir / "missing")->platform_uuid();
  ASSERT_FALSE(missing.has_value());
  // The error text must contain "missing", which is the name of the absent file.
  EXPECT_NE(missing.error().message.find("missing"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
