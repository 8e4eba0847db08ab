// The effective proxy and the change of the user's proxy.

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;

class SocksTest : public ConfigFixture {
 protected:
  // Puts one case in place: the stored proxy, then both settings maps, which are replaced even
  // when the case gives empty ones, so that nothing set for the previous case stays behind. gtest
  // allows ASSERT_TRUE only in a function returning void, and a failure leaves just this helper;
  // the calling test goes on.
  void start(std::optional<Socks5Server> stored, const OptionMap& overrides,
             const OptionMap& defaults) {
    Config2 r;
    r.socks = std::move(stored);
    ASSERT_TRUE(Config2::store(r));
    Config2::init_global();
    OVERRIDE_SETTINGS().replace(overrides);
    DEFAULT_SETTINGS().replace(defaults);
  }
};

const OptionMap kDefaultProxy{
    {"proxy-url", "socks5://d:1"}, {"proxy-username", "du"}, {"proxy-password", "dp"}};

TEST_F(SocksTest, GetSocks_TakesAllFieldsFromTheFirstSourceThatHasAProxy) {
  const Socks5Server user("http://user:8080", "uu", "up");
  struct Case {
    const char* name;
    std::optional<Socks5Server> stored;
    OptionMap overrides, defaults;
    std::optional<Socks5Server> expected;
  };
  // What counts is whether a source has a proxy, not whether its text is empty: for a map that
  // means the key proxy-url is there, for the user's config that the field is present. The winning
  // source then gives all three fields, so an override with just a url yields an empty user name
  // and password, although the user's proxy has "uu" and "up".
  const Case cases[] = {
      {"nothing anywhere", std::nullopt, {}, {}, std::nullopt},
      {"default map only",
       std::nullopt,
       {},
       kDefaultProxy,
       Socks5Server("socks5://d:1", "du", "dp")},
      {"user before default", user, {}, kDefaultProxy, user},
      {"override before user, fields not mixed",
       user,
       {{"proxy-url", "socks5://o:1"}},
       kDefaultProxy,
       Socks5Server("socks5://o:1", "", "")},
      {"override with an empty url still counts",
       user,
       {{"proxy-url", ""}},
       {},
       Socks5Server("", "", "")},
      {"override without proxy-url supplies nothing", user, {{"proxy-username", "ou"}}, {}, user},
      {"default without proxy-url supplies nothing",
       std::nullopt,
       {},
       {{"proxy-username", "x"}, {"proxy-password", "y"}},
       std::nullopt},
      {"stored empty proxy is still a proxy", Socks5Server(), {}, kDefaultProxy, Socks5Server()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.stored, c.overrides, c.defaults);
    EXPECT_EQ(Config2::get_socks(), c.expected);
  }
}

// set_socks returns true in each of these cases, also where it ignores the change, so its result
// does not tell whether anything was stored.
TEST_F(SocksTest, SetSocks_StoresOnlyRealChanges) {
  struct Case {
    const char* name;
    std::optional<Socks5Server> stored;
    OptionMap overrides, defaults;
    std::optional<Socks5Server> change;
    std::optional<Socks5Server> field_after;
    bool written;
  };
  const Socks5Server a("socks5://a:1", "u", "p");
  // A change equal to the default map's proxy leaves an absent field absent, but it does overwrite
  // a stored proxy. The match needs all three default keys: with only proxy-url in the map, a
  // proxy with that url and empty credentials is still stored.
  const Case cases[] = {
      {"forced proxy ignores every change",
       std::nullopt,
       {{"proxy-url", ""}},
       {},
       a,
       std::nullopt,
       false},
      {"both absent", std::nullopt, {}, {}, std::nullopt, std::nullopt, false},
      {"equal to the stored", a, {}, {}, a, a, false},
      {"new proxy", std::nullopt, {}, {}, a, a, true},
      {"removal", a, {}, {}, std::nullopt, std::nullopt, true},
      {"exactly the default map's proxy keeps the field absent",
       std::nullopt,
       {},
       kDefaultProxy,
       Socks5Server("socks5://d:1", "du", "dp"),
       std::nullopt,
       false},
      {"default map's proxy but another password",
       std::nullopt,
       {},
       kDefaultProxy,
       Socks5Server("socks5://d:1", "du", "other"),
       Socks5Server("socks5://d:1", "du", "other"),
       true},
      {"missing default keys never match",
       std::nullopt,
       {},
       {{"proxy-url", "socks5://d:1"}},
       Socks5Server("socks5://d:1", "", ""),
       Socks5Server("socks5://d:1", "", ""),
       true},
      {"a stored proxy is replaced by the default's",
       a,
       {},
       kDefaultProxy,
       Socks5Server("socks5://d:1", "du", "dp"),
       Socks5Server("socks5://d:1", "du", "dp"),
       true},
      {"present with an empty url is stored as present",
       std::nullopt,
       {},
       {},
       Socks5Server(),
       Socks5Server(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.stored, c.overrides, c.defaults);
    // Must come after start, which stores the config itself; taken earlier, the comparison would
    // count that write too.
    const auto before = file_identity("2");
    EXPECT_TRUE(Config2::set_socks(c.change));
    // Looks at the user's own field, because get_socks also answers from the maps and would hide
    // that the field is absent.
    EXPECT_EQ(Config2::get().socks, c.field_after);
    EXPECT_EQ(file_identity("2") != before, c.written);
    // Only the presence of the proxy is compared with a fresh load, not its fields.
    if (c.written) {
      EXPECT_EQ(Config2::load().socks.has_value(), c.field_after.has_value());
    }
  }
}

}  // namespace
