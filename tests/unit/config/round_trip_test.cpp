// A record stored through the real file reads back the same in Python's tomllib
// and in our own reader, whatever its texts hold.

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "toml_test_support.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;

// Builds records whose texts strain TOML quoting, stores them through the config API, and compares
// the file with the record in two ways. Python's tomllib parses the raw file when that module is
// present, and the project's own loader reads it back in every run. The second test adds secrets,
// so the file and the record in memory differ there and each is checked against its own
// counterpart.
class RoundTripTest : public ConfigFixture {};

TEST_F(RoundTripTest, LocalRecord_ReadsBackInPythonAndHere) {
  const std::vector<std::string> texts = {
      "plain",
      "",
      "it's",
      "'lead",
      "trail'",
      "a'''b",
      "cr\rhere",
      "lf\nhere",
      "\n",
      "it's\nboth",
      "x\ny'",
      "crlf\r\n",
      "tab\tq",
      "q\"b\\s",
      std::string("nul\0x", 5),
      "\x01\x1f\x7f",
      "h\xC3\xA9llo \xE2\x9C\x93",
      "\xF0\x9F\x98\x80'",
  };
  ConfigLocal r;
  r.remote_id = "it's \xE2\x9C\x93";
  r.kb_layout_type = "line\nfeed";
  // The smallest 32-bit value is spelled as a subtraction because 2147483648 does not fit an int
  // before the minus applies.
  r.size = {-1, 2147483647, -2147483647 - 1, 0};
  r.fav = texts;
  // Pairs the list with its own reverse, so each text serves once as a key and once as a value:
  // "plain" maps to the emoji text and the emoji text to "plain".
  for (std::size_t i = 0; i < texts.size(); ++i) r.options[texts[i]] = texts[texts.size() - 1 - i];
  ASSERT_TRUE(ConfigLocal::store(r));
  const std::string file = read_record("_local");
  EXPECT_TRUE(
      file.starts_with("remote_id = '''it's \xE2\x9C\x93'''\n"
                       "kb_layout_type = '''\nline\nfeed'''\n"
                       "size = [\n    -1,\n    2147483647,\n    -2147483648,\n    0,\n]\n"
                       "fav = [\n    'plain',\n    '',\n    '''it's''',\n"))
      << file;
  EXPECT_TRUE(file.ends_with("\n\n[ui_flutter]\n")) << file;
  if (config_test::python_has("tomllib")) {
    EXPECT_EQ(config_test::tomllib_mismatch(home().string(), file, r.to_toml()), "");
  }
  EXPECT_EQ(ConfigLocal::load(), r);
}

TEST_F(RoundTripTest, Config2_WithSealedSecretsReadsBackInPythonAndHere) {
  Config2 r;
  r.rendezvous_server = "[fe80::1]:21116";
  r.nat_type = -1;
  r.serial = 2147483647;
  r.unlock_pin = "it's\n";
  r.socks = Socks5Server("socks5://h:1", "a'''b", "p\r");
  r.options = {{"lang", ""}, {"k\"ey", "v\\al"}};
  ASSERT_TRUE(Config2::set(r));
  // The loaded record holds the sealed texts as they stand in the file, so it is what tomllib must
  // agree with; r holds the clear ones.
  const Config2 stored = Config2::load();
  if (config_test::python_has("tomllib")) {
    EXPECT_EQ(config_test::tomllib_mismatch(home().string(), read_record("2"), stored.to_toml()),
              "");
  }
  Config2::init_global();
  EXPECT_EQ(Config2::get(), r);
}

}  // namespace
