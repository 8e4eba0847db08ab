// The HTTP clients in a program that cannot open the network stacks module: a
// client is still made (without opening it), and every request of either client
// fails with the loader's reason as a client that could not be set up, never as
// a failure to send (the fall-backs would otherwise retry it).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <system_error>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/stacks.hpp"
#include "without_stacks.hpp"

namespace {

namespace hc = libzandorix::qems_http::http_client;
namespace asio = boost::asio;
using qem_common::tls::TlsType;


// The child's half: this program, run from a folder without the module.
void requests_without_module() {
  const std::string unopened =
      "the network stacks module " + qem_common::stacks::module_path() + " could not be opened: ";
  const auto check = [&](const char* path, const hc::HttpResult<hc::Response>& r) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), hc::HttpError::kConfigError);
    EXPECT_TRUE(r.error().message().starts_with(unopened)) << r.error().message();
    EXPECT_EQ(r.error().debug(), "ClientSetup: " + r.error().message());
    EXPECT_FALSE(r.error().is_send_failure());
    EXPECT_FALSE(r.error().is_timeout());
  };

  auto client = hc::create_http_client(TlsType::BuiltinTls, false);
  auto async_client = hc::create_http_client_async(TlsType::Plain, false);
  EXPECT_FALSE(qem_common::stacks::loaded()) << "making a client opened the module";

  hc::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:9/api";
  request.body = "{}";
  check("execute", client.execute(request));
  check("head", client.head(request.url));
  bool target_called = false;
  const hc::BodyTarget target = [&](const hc::Response&) {
    target_called = true;
    return std::expected<std::optional<int>, std::string>(std::nullopt);
  };
  check("get_to_descriptor", client.get_to_descriptor(request.url, hc::StreamOptions{}, target));
  EXPECT_FALSE(target_called);

  asio::io_context io;
  std::optional<hc::HttpResult<hc::Response>> async_result;
  asio::co_spawn(io, async_client.execute(request),
                 [&](std::exception_ptr e, hc::HttpResult<hc::Response> r) {
                   if (!e) async_result = std::move(r);
                 });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(async_result.has_value()) << "the asynchronous request did not end";
  check("async execute", *async_result);

  // The fall-backs between TLS stacks end at once with a client.
  auto fallback = hc::get_with_tls_fallback(request.url, request.url, TlsType::BuiltinTls, false,
                                            std::nullopt, std::nullopt);
  EXPECT_EQ(fallback.tls_type(), TlsType::BuiltinTls);
  EXPECT_FALSE(fallback.accepts_invalid_certs());
}

TEST(HttpStackBoundaryTest, RequestsFailWithTheLoadersReason) {
  if (test_support::without_stacks_module()) {
    requests_without_module();
    return;
  }
  auto r = test_support::rerun_without_stacks_module();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
