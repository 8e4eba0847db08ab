// The API server's base address and the URL rules built on it.

#include "libzandorix/common/api_server.hpp"

#include <gtest/gtest.h>

#include "connect_test_options.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/settings.hpp"

namespace {

namespace common = libzandorix::common;

// A built-in setting for one test.
class ScopedBuiltin {
 public:
  // The old value is read before the new one is set, as the settings object is shared with the
  // code under test.
  ScopedBuiltin(std::string key, std::string value) : key_(std::move(key)) {
    auto& b = qem_common::config::BUILTIN_SETTINGS();
    old_ = b.get(key_);
    b.set(key_, std::move(value));
  }
  ~ScopedBuiltin() {
    auto& b = qem_common::config::BUILTIN_SETTINGS();
    // A key that had no value is erased, not set to empty, so later tests find it absent again.
    if (old_)
      b.set(key_, *old_);
    else
      b.erase(key_);
  }

 private:
  std::string key_;
  std::optional<std::string> old_;
};

TEST(ApiServer, AddressTable) {
  struct Case {
    const char* api;
    const char* rendezvous;
    const char* address;
  };
  // A given API address wins over the rendezvous server. Otherwise the port is the rendezvous port
  // minus 2, so 30000 gives 29998, and no port gives 21114. Port 21114 is dropped from an https
  // address but kept for http, and just one trailing slash is removed.
  const Case cases[] = {
      {"", "rs.example:21116", "http://rs.example:21114"},
      {"", "rs.example", "http://rs.example:21114"},
      {"", "rs.example:30000", "http://rs.example:29998"},
      {"https://api.example:21114/", "", "https://api.example"},
      {"http://api.example:21114", "", "http://api.example:21114"},
      {"https://api.example//", "", "https://api.example/"},
      {"https://api.example", "rs.example", "https://api.example"},
      {"", "", "https://admin.zandorix.invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::get_api_server(c.api, c.rendezvous), c.address) << c.api << " " << c.rendezvous;

  // Set after the table, because its https row expects the port to be dropped.
  ScopedBuiltin keep_port("allow-https-21114", "Y");
  EXPECT_EQ(common::get_api_server("https://api.example:21114/", ""), "https://api.example:21114");
}

TEST(ApiServer, RegistrationDisabledGivesNoAddress) {
  // Both addresses are filled in, so the empty result can come only from this setting.
  ScopedBuiltin off("register-device", "N");
  EXPECT_EQ(common::get_api_server("https://api.example", "rs.example"), "");
}

// The domain itself and names below it match, whatever the port, path or final dot. The match must
// begin at a dot, which rules out "xpublic", and must reach the end of the host.
TEST(ApiServer, PublicDomainRule) {
  EXPECT_TRUE(common::is_public("public.zandorix.invalid"));
  EXPECT_TRUE(common::is_public("rs-1.public.zandorix.invalid:21116"));
  EXPECT_TRUE(common::is_public("https://API.public.zandorix.invalid./x"));
  EXPECT_FALSE(common::is_public("xpublic.zandorix.invalid"));
  EXPECT_FALSE(common::is_public("public.zandorix.invalid.example"));
  EXPECT_FALSE(common::is_public(""));
}

// Default ports vanish (443 for https, 80 for http), while 8443 stays. Text that does not parse
// gives a fixed marker instead of being echoed into the log.
TEST(ApiServer, OriginForLogNeverShowsPathQueryOrCredentials) {
  EXPECT_EQ(common::url_origin_for_log("https://u:p@api.example:443/zx/0123456789?t=1#f"),
            "https://api.example");
  EXPECT_EQ(common::url_origin_for_log("https://api.example:8443/zx/token"),
            "https://api.example:8443");
  EXPECT_EQ(common::url_origin_for_log("http://[2001:db8::1]:80/a"), "http://[2001:db8::1]");
  EXPECT_EQ(common::url_origin_for_log("not a url"), "<invalid-url>");
}

TEST(ApiServer, UrlOnTheApiServerComparesHostsOnly) {
  // The option snapshot is taken at its first use, here.
  connect_test::ScopedOptions options;
  // The same value as the POST tests', whichever takes the snapshot first.
  options.set("api-server", "https://127.0.0.1:8443");
  // Neither the scheme nor the port has to agree with the option. Names are not resolved, so
  // localhost does not match 127.0.0.1.
  EXPECT_TRUE(common::is_api_server_url("https://127.0.0.1:443/api/switch-grant"));
  EXPECT_TRUE(common::is_api_server_url("http://127.0.0.1/x"));
  EXPECT_FALSE(common::is_api_server_url("https://localhost/api"));
  EXPECT_FALSE(common::is_api_server_url("not a url"));
  // Comes last because it holds until the test ends: with registration off there is no API
  // address, so even the same host is refused.
  ScopedBuiltin off("register-device", "N");
  EXPECT_FALSE(common::is_api_server_url("https://127.0.0.1/x"));
}

}  // namespace
