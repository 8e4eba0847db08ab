/*
 * Exercises a cache, shared by all its callers, that maps the authority of a URL to a TLS type and
 * an accept-invalid-certificate flag. The key cases call url_host directly; the fixture tests
 * write through upsert_tls_cache and read back through the two getters, often with another scheme
 * or path to show that both reach one entry. Entries outlive a call, so the fixture empties the
 * cache around each test. The flag's getter also depends on the allow-insecure-tls-fallback
 * option, which is set before the flag is read.
 */
#include "qem_common/tls/tls_cache.hpp"

#include <gtest/gtest.h>

#include "connect_test_options.hpp"

namespace {

using qem_common::tls::TlsType;
namespace tls = qem_common::tls;

TEST(TlsCacheTest, UrlHost_KeysByAuthorityOnly) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"wss://rs.example.com/ws/id", "rs.example.com"},
      {"https://rs.example.com", "rs.example.com"},
      {"https://user:pw@rs.example.com:21118/ws/relay", "rs.example.com:21118"},
      {"https://rs.example.com?x=1", "rs.example.com"},
      {"rs.example.com:443/path", "rs.example.com:443"},
      {"user@rs.example.com/x", "rs.example.com"},
      {"https://[2001:db8::1]:443/", "[2001:db8::1]:443"},
      {"https://Rs.Example.com", "Rs.Example.com"},
      {"https://h#frag", "h#frag"},
      {"", ""},
      // An at sign in a path or query is no user information: the key stays with
      // the real host instead of moving to the text behind it.
      {"wss://a.example/x@b.example", "a.example"},
      {"https://a.example?next=@b.example", "a.example"},
      {"https://a.example#@b.example", "a.example#@b.example"},
      {"https://u@p@a.example/x@b.example", "a.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(tls::url_host(c.url), c.key) << c.url;
}

class TlsCacheFixture : public ::testing::Test {
 protected:
  void SetUp() override { tls::reset_tls_cache(); }
  void TearDown() override { tls::reset_tls_cache(); }
  connect_test::ScopedOptions options_;
};

// The option is "Y" so that the false answer comes from the plain scheme and not from the option
// being off.
TEST_F(TlsCacheFixture, PlainUrls_AreNeverRecordedAndAnswerPlain) {
  options_.set("allow-insecure-tls-fallback", "Y");
  for (const char* url : {"ws://h.example:21118", "http://h.example:21118"}) {
    tls::upsert_tls_cache(url, TlsType::BuiltinTls, true);
    EXPECT_EQ(tls::get_cached_tls_type(url), TlsType::Plain) << url;
    EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(url), false) << url;
    // Nothing was written under the shared host key either.
    EXPECT_EQ(tls::get_cached_tls_type("wss://h.example:21118"), std::nullopt);
  }
  // The scheme test is case-sensitive: an upper-case scheme is keyed and recorded.
  tls::upsert_tls_cache("WS://h.example:21118", TlsType::PlatformTls, false);
  EXPECT_EQ(tls::get_cached_tls_type("wss://h.example:21118"), TlsType::PlatformTls);
}

// The second upsert replaces type and flag together. With the option off, an unknown host would
// answer false, not nullopt.
TEST_F(TlsCacheFixture, Upsert_KeepsLatestAndSharesHostKeys) {
  options_.set("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls::get_cached_tls_type("wss://h.example"), std::nullopt);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://h.example"), std::nullopt);

  tls::upsert_tls_cache("wss://h.example/ws/id", TlsType::BuiltinTls, true);
  tls::upsert_tls_cache("https://h.example", TlsType::PlatformTls, false);
  EXPECT_EQ(tls::get_cached_tls_type("wss://h.example/ws/relay"), TlsType::PlatformTls);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://h.example"), false);

  // Port and case make other keys.
  EXPECT_EQ(tls::get_cached_tls_type("wss://h.example:443"), std::nullopt);
  EXPECT_EQ(tls::get_cached_tls_type("wss://H.example"), std::nullopt);

  tls::reset_tls_cache();
  EXPECT_EQ(tls::get_cached_tls_type("wss://h.example"), std::nullopt);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://h.example"), std::nullopt);
}

// The option is applied when the flag is read: the true stored first stays hidden until the option
// becomes "Y", then shows without a new upsert.
TEST_F(TlsCacheFixture, AcceptInvalid_IsNoUnlessOptionIsExactlyY) {
  tls::upsert_tls_cache("wss://h.example", TlsType::BuiltinTls, true);
  for (const char* value : {"", "N", "y", "Yes", "Y "}) {
    options_.set("allow-insecure-tls-fallback", value);
    EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://h.example"), false) << value;
    EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://other.example"), false) << value;
  }
  options_.set("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://h.example"), true);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://other.example"), std::nullopt);
}

}  // namespace
