/*
 * Checks that the strict client factory turns down anything but an https URL and that, when the
 * shared TLS cache already holds a settled entry for the URL, it builds the client from that entry
 * without connecting.
 */
#include <gtest/gtest.h>

#include "libzandorix/updater/strict_client.hpp"
#include "qem_common/tls/tls_cache.hpp"

namespace {

using libzandorix::updater::create_strict_http_client;
using qem_common::tls::TlsType;

TEST(StrictClientTest, OnlyHttps) {
  auto plain = create_strict_http_client("http://downloads.zandorix.test/a.dmg");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message,
            "Strict HTTP client requires HTTPS: http://downloads.zandorix.test/a.dmg");
  // These must fail with another message than the one above, so text that is no URL is not
  // reported as a wrong scheme.
  for (const char* bad : {"", "not a url", "https//x/y", "ht tp://x/"}) {
    auto r = create_strict_http_client(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().message.starts_with("Strict HTTP client")) << r.error().message;
  }
}

TEST(StrictClientTest, SettledCacheEntryChoosesTheStackWithoutProbing) {
  // Port 1 on loopback refuses: a probe would fail, the settled kind is used as is.
  const std::string url = "https://127.0.0.1:1/zandorix/a.dmg";
  // Emptied first so that only the entry below decides, and again at the end so that it does not
  // reach other tests.
  qem_common::tls::reset_tls_cache();
  qem_common::tls::upsert_tls_cache(url, TlsType::PlatformTls, false);
  auto client = create_strict_http_client(url);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->tls_type(), TlsType::PlatformTls);
  EXPECT_FALSE(client->accepts_invalid_certs());

  // Upper-case scheme: a URL parser reads it as https.
  EXPECT_TRUE(create_strict_http_client("HTTPS://127.0.0.1:1/zandorix/a.dmg"));
  qem_common::tls::reset_tls_cache();
}

}  // namespace
