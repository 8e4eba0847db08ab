// The one-time password, the unlock PIN and the window-hiding rule.

#include <gtest/gtest.h>

#include "identity_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/password_security_temporary.hpp"
#include "qem_common/config/permanent_password.hpp"

namespace {

using namespace qem_common::config;
using identity_test::IdentityFixture;
using identity_test::kUid;
namespace ps = qem_common::password_security;

class OneTimePasswordTest : public IdentityFixture {};

// Option values are matched as exact text: "08", " 8" and the unlisted "12" all fall back to 6
// characters, and only "Y" selects the digits.
TEST_F(OneTimePasswordTest, LengthAndAlphabetFollowTheOptions) {
  struct Case {
    std::string length_option;
    std::string numeric_option;
    std::size_t length;
    std::string_view alphabet;
  };
  const Case cases[] = {
      {"10", "", 10, kSaltAlphabet}, {"8", "", 8, kSaltAlphabet},     {"6", "", 6, kSaltAlphabet},
      {"", "", 6, kSaltAlphabet},    {"12", "", 6, kSaltAlphabet},    {"08", "", 6, kSaltAlphabet},
      {" 8", "", 6, kSaltAlphabet},  {"10", "Y", 10, kDigitAlphabet}, {"8", "y", 8, kSaltAlphabet},
      {"", "YES", 6, kSaltAlphabet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length_option + "/" + c.numeric_option);
    Config2::set_option("temporary-password-length", c.length_option);
    Config2::set_option("allow-numeric-one-time-password", c.numeric_option);
    // The passwords are random, so one draw could fit the alphabet by chance; twenty make a wrong
    // alphabet very likely to show.
    for (int i = 0; i < 20; ++i) {
      const std::string p = ps::generate_temporary_password();
      ASSERT_EQ(p.size(), c.length);
      ASSERT_EQ(p.find_first_not_of(c.alphabet), std::string::npos) << p;
    }
  }
}

// The length option is read when a password is made, not when it is fetched: the first keeps its
// 10 characters after the option says 8, and the renewed one has 8.
TEST_F(OneTimePasswordTest, HeldUntilRenewedAndNeverWritten) {
  Config2::set_option("temporary-password-length", "10");
  const std::string first = ps::get_temporary_password();
  ASSERT_EQ(first.size(), 10u);
  // A changed option does not change the current password...
  Config2::set_option("temporary-password-length", "8");
  EXPECT_EQ(ps::get_temporary_password(), first);
  // ...until it is renewed.
  ps::regenerate_temporary_password();
  const std::string second = ps::get_temporary_password();
  EXPECT_EQ(second.size(), 8u);
  EXPECT_NE(second, first);
  // Looks through the main, second and local records, since the current password is to live in
  // memory only.
  for (const char* suffix : {"", "2", "_local"}) {
    EXPECT_EQ(read_record(suffix).find(second), std::string::npos) << suffix;
  }
}

TEST_F(OneTimePasswordTest, UnlockPin) {
  Config2::set_unlock_pin("4711");
  EXPECT_EQ(Config2::get_unlock_pin(), "4711");
  // load() returns the PIN sealed as stored, whereas get_unlock_pin() returns it opened.
  const std::string sealed = Config2::load().unlock_pin.str();
  EXPECT_EQ(oracle_open(kUid, sealed), "4711");

  const unsigned long before = file_identity("2");
  Config2::set_unlock_pin("4711");  // unchanged: nothing written
  EXPECT_EQ(file_identity("2"), before);

  // While the switch is on, reading gives an empty PIN and setting is ignored, but the stored
  // "4711" stays. It must come back once the switch is off, so disabling may not erase it.
  BUILTIN_SETTINGS().set("disable-unlock-pin", "Y");
  EXPECT_TRUE(Config::is_unlock_pin_disabled());
  EXPECT_EQ(Config2::get_unlock_pin(), "");
  Config2::set_unlock_pin("9999");
  EXPECT_EQ(file_identity("2"), before);
  EXPECT_EQ(Config2::get().unlock_pin, "4711");

  BUILTIN_SETTINGS().set("disable-unlock-pin", "y");
  EXPECT_FALSE(Config::is_unlock_pin_disabled());
  EXPECT_EQ(Config2::get_unlock_pin(), "4711");
  // An empty PIN is stored as an empty string and not as a sealed empty text, so the record shows
  // directly that none is set.
  Config2::set_unlock_pin("");
  EXPECT_EQ(Config2::load().unlock_pin, "");
}

// One row has all three values right; each of the others spoils a single one, so a condition
// dropped from the rule makes at least one row fail.
TEST_F(OneTimePasswordTest, HidingRuleNeedsAllThreeExactValues) {
  struct Case {
    std::string approve, verification, hide;
    bool allowed;
  };
  const Case cases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"password", "use-temporary-password", "Y", false},
      {"password", "", "Y", false},
      {"password", "use-permanent-password", "y", false},
      {"password", "use-permanent-password", "", false},
      {"click", "use-permanent-password", "Y", false},
      {"", "use-permanent-password", "Y", false},
  };
  for (const auto& c : cases) {
    Config2::set_option("approve-mode", c.approve);
    Config2::set_option("verification-method", c.verification);
    Config2::set_option("allow-hide-cm", c.hide);
    EXPECT_EQ(ps::is_hide_cm_allowed(), c.allowed)
        << c.approve << "/" << c.verification << "/" << c.hide;
  }
  // The layers apply: a default can supply a value the user never set.
  Config2::set_option("allow-hide-cm", "");
  DEFAULT_SETTINGS().set("allow-hide-cm", "Y");
  Config2::set_option("approve-mode", "password");
  Config2::set_option("verification-method", "use-permanent-password");
  EXPECT_TRUE(ps::is_hide_cm_allowed());
}

}  // namespace
