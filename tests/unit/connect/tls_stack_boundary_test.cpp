// A program that finds no network stacks module beside itself: every entry of
// the TLS area gives the loader's error in its own error type, and nothing
// connects over TLS some other way. The test runs a hard link of its own program
// from a folder without the module.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <stdexcept>

#include "peer_async.hpp"
#include "qem_common/fingerprint/fingerprint.hpp"
#include "qem_common/proxy/proxy_connect.hpp"
#include "qem_common/stacks.hpp"
#include "qem_common/tls/platform_trust.hpp"
#include "qem_common/verifier/verifier.hpp"
#include "qem_common/websocket/ws_stream.hpp"
#include "without_stacks.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qem_common;


// The program's own checks, in the linked copy.
void check_without_module() {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string expected = "the network stacks module " + exe.substr(0, exe.rfind('/') + 1) +
                               std::string(stacks::module_name()) + " could not be opened: ";
  auto starts_expected = [&](const std::string& message, std::string_view prefix = "") {
    return message.starts_with(std::string(prefix) + expected)
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << message;
  };

  auto builtin = verifier::client_config(false);
  ASSERT_FALSE(builtin.has_value());
  EXPECT_TRUE(starts_expected(builtin.error().message));
  auto platform = tls::platform_client_config(true);
  ASSERT_FALSE(platform.has_value());
  EXPECT_TRUE(starts_expected(platform.error().message));
  EXPECT_EQ(verifier::builtin_root_count(), 0u);

  // Plain WebSockets too: every try is the module's.
  auto ws = peer::run_async([]() -> asio::awaitable<Result<websocket::WsStream>> {
    co_return co_await websocket::WsStream::connect("ws://127.0.0.1:9/", 2000);
  });
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(starts_expected(ws.error().message));

  // An HTTPS proxy that takes the connection (the backlog does) and is never
  // spoken to: the TLS attempts, fall-backs included, end in the loader's error,
  // shown as the proxy connector shows every error from below it.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const proxy::Proxy https{proxy::ProxyScheme(proxy::ProxyScheme::Https{
                               "127.0.0.1:" + std::to_string(listener.local_endpoint().port())}),
                           2000};
  auto tunnel = peer::run_async([&]() -> asio::awaitable<Result<proxy::Tunnel>> {
    co_return co_await proxy::open_tunnel(https, "example.com:443", std::nullopt);
  });
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_TRUE(starts_expected(tunnel.error().message, "IO Error: "));

  // The fingerprint has no error of its own: the loader's is thrown.
  const fingerprint::HardwareFacts facts;
  try {
    (void)fingerprint::fingerprint_of(facts, {"eol"});
    ADD_FAILURE() << "a fingerprint without the module";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(starts_expected(e.what()));
  }
  EXPECT_FALSE(stacks::loaded());
}

TEST(TlsStackBoundary, WithoutTheModule_EveryEntryGivesTheLoadersError) {
  if (test_support::without_stacks_module()) {
    check_without_module();
    return;
  }
  auto r = test_support::rerun_without_stacks_module();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
