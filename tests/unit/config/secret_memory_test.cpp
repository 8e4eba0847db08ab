// Secrets in memory: what a probe that reads the process's heap finds after the
// records that held a key, password or PIN were copied, moved, assigned over and
// dropped. Nothing of the secret may be left, in live or in freed memory.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "heap_scan.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/proxy/proxy.hpp"
#include "qem_common/secret.hpp"

namespace {

using qem_common::Secret;
using qem_common::config::Config;
using qem_common::config::Config2;
using qem_common::config::KeyPair;
using qem_common::config::Socks5Server;
using qem_common::proxy::ProxyAuth;
using test_support::HeapScan;
using test_support::count_pieces;

class SecretMemoryTest : public ::testing::Test {
 protected:
  // Pieces found anywhere outside the scanner's own mapping and the main stack.
  std::size_t found(std::string_view secret) const { return count_pieces(scan_, (secret)); }

  HeapScan scan_;
};

TEST_F(SecretMemoryTest, Probe_FindsALiveSecretAndTheBytesOfAFreedString) {
  const std::string_view live = scan_.marker(48);
  {
    Secret held(live);
    EXPECT_GE(found(live), 1u);
  }
  EXPECT_EQ(found(live), 0u);
  // What the secret type guards against: a plain string leaves its bytes behind.
  const std::string_view plain = scan_.marker(48);
  {
    auto* s = new std::string(plain);
    delete s;
  }
  EXPECT_GE(found(plain), 1u);
}

TEST_F(SecretMemoryTest, Secret_WipesOnMoveAssignmentGrowthAndClear) {
  const std::string_view a = scan_.marker(48);
  const std::string_view b = scan_.marker(48);
  const std::string_view c = scan_.marker(48);
  {
    Secret first(a);
    Secret second = std::move(first);  // the block moves; `first` holds nothing
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
    second = Secret(b);              // the old block wiped before it is freed
    Secret third(c);
    third = second;                  // copy over another secret
    for (char ch : std::string_view("grow past the first block")) third.push_back(ch);
    third.append(b);
    second.clear();
  }
  {
    std::string from(a);
    Secret taken(std::move(from));  // the source string is wiped
    EXPECT_TRUE(from.empty());       // NOLINT(bugprone-use-after-move)
  }
  EXPECT_EQ(found(a), 0u);
  EXPECT_EQ(found(b), 0u);
  EXPECT_EQ(found(c), 0u);
}

TEST_F(SecretMemoryTest, Records_LeaveNoSecretAfterCopyMoveAndAssignment) {
  const std::string_view pin = scan_.marker(48);
  const std::string_view proxy_password = scan_.marker(48);
  const std::string_view permanent = scan_.marker(48);
  const std::string_view key = scan_.marker(64);
  const std::string_view auth_user = scan_.marker(48);
  const std::string_view auth_password = scan_.marker(48);
  {
    Config2 a;
    a.unlock_pin = Secret(pin);
    a.socks = Socks5Server("socks5://127.0.0.1:1080", "user", Secret(proxy_password));
    a.options = {{"k", "v"}};
    Config2 b = std::move(a);
    Config2 c;
    c = b;
    b = Config2();
    Config2 d;
    d = std::move(c);
    std::optional<Socks5Server> socks = d.socks;
    socks = std::nullopt;
    d.socks.reset();

    Config e;
    e.password = Secret(permanent);
    e.key_pair = KeyPair(Secret(key), std::string(32, 'p'));
    Config f = std::move(e);
    Config g;
    g = f;
    f = Config();
    KeyPair pair = g.key_pair;
    KeyPair moved = std::move(pair);
    g = Config();

    ProxyAuth auth{Secret(auth_user), Secret(auth_password)};
    ProxyAuth copy = auth;
    ProxyAuth taken = std::move(copy);
    auth = taken;
    taken = ProxyAuth();
  }
  for (auto secret : {pin, proxy_password, permanent, key, auth_user, auth_password}) {
    EXPECT_EQ(found(secret), 0u);
  }
}

}  // namespace
