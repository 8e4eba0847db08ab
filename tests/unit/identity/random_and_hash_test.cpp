/*
 * Checks random strings and password hashing against outside facts: the length asked for,
 * membership in the alphabet, and a SHA-256 computed by Python's hashlib. The string tests look
 * only at the returned text. The hash tests run a Python process for each case and compare hex
 * digests, so an error in the C++ hash cannot hide in the expected value.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

#include "identity_support.hpp"
#include "qem_common/config/permanent_password.hpp"

namespace {

namespace config = qem_common::config;
namespace pp = qem_common::config::permanent_password;

TEST(RandomStringTest, LengthAndAlphabet) {
  for (std::size_t n : {0u, 6u, 8u, 10u, 32u}) {
    for (std::string_view alphabet : {config::kDigitAlphabet, config::kSaltAlphabet}) {
      std::string s = config::random_string(n, alphabet);
      ASSERT_EQ(s.size(), n);
      for (char c : s) EXPECT_NE(alphabet.find(c), std::string_view::npos) << c;
    }
  }
  // An empty alphabet gives an empty string, whatever length is asked for.
  EXPECT_EQ(config::random_string(5, ""), "");
}

TEST(RandomStringTest, DrawsEveryCharacterAndNeverTheExcludedOnes) {
  // 20 000 draws over 32 characters: each appears (the chance that one is missing
  // is about 32 * (31/32)^20000, far below 1e-270).
  std::string s = config::random_string(20000, config::kSaltAlphabet);
  std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen.size(), 32u);
  for (char excluded : {'0', '1', 'l', 'o'}) EXPECT_EQ(s.find(excluded), std::string::npos);
  EXPECT_NE(config::random_string(32, config::kSaltAlphabet),
            config::random_string(32, config::kSaltAlphabet));
}

TEST(RandomStringTest, MultiByteCharactersStayWhole) {
  // The length counts characters, not bytes: 50 draws of a two-byte or three-byte character give
  // 100 to 150 bytes.
  std::string s = config::random_string(50, "\xc3\xa4\xe2\x82\xac");  // "ä€"
  std::size_t i = 0, count = 0;
  while (i < s.size()) {
    // compare() clamps at the end of the string, so a character cut off there fails the check
    // below instead of reading past the end.
    if (s.compare(i, 2, "\xc3\xa4") == 0) {
      i += 2;
    } else {
      ASSERT_EQ(s.compare(i, 3, "\xe2\x82\xac"), 0) << "at byte " << i;
      i += 3;
    }
    ++count;
  }
  EXPECT_EQ(count, 50u);
}

TEST(RandomStringTest, SaltIs32CharactersOfTheAlphabet) {
  std::string salt = pp::new_salt();
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(config::kSaltAlphabet), std::string::npos);
}

// hashlib's SHA-256 of password then salt is the reference.
std::string python_sha256_hex(const std::string& password, const std::string& salt) {
  // Both inputs travel as hex because a process argument cannot hold a NUL byte, and one case has
  // one.
  auto r = identity_support::run_python(
      "import hashlib,sys\n"
      "print(hashlib.sha256(bytes.fromhex(sys.argv[1])+bytes.fromhex(sys.argv[2])).hexdigest())",
      {identity_support::to_hex(password), identity_support::to_hex(salt)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(PasswordHashTest, MatchesHashlibOverPasswordThenSalt) {
  // The explicit length of 10 keeps the NUL and the text behind it; built from the literal alone,
  // the string would stop at "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"secret", "23456789abcdefghijkmnpqrstuvwxyz"},
      {"p\xc3\xa4ss word", "s"},
      {std::string("nul\0inside", 10), ""},
  };
  for (const auto& [password, salt] : cases) {
    pp::PasswordHash h = pp::hash_password(password, salt);
    std::string_view bytes(reinterpret_cast<const char*>(h.data()), h.size());
    EXPECT_EQ(identity_support::to_hex(bytes), python_sha256_hex(password, salt));
  }
  // Password and salt are not interchangeable: the order is part of the hash.
  EXPECT_NE(pp::hash_password("ab", "c"), pp::hash_password("c", "ab"));
}

}  // namespace
