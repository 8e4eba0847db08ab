#include <gtest/gtest.h>

#include "connect_test_options.hpp"
#include "qem_common/socket_client/socket_client.hpp"

namespace {

namespace sc = qem_common::socket_client;

TEST(SplitHostPortTest, Table) {
  using P = std::optional<std::pair<std::string, std::int32_t>>;
  const std::pair<const char*, P> cases[] = {
      {"10.0.0.7:21116", P{{"10.0.0.7", 21116}}},
      {"rs.example.com:+7", P{{"rs.example.com", 7}}},
      {"[2001:db8::1]:21117", P{{"[2001:db8::1]", 21117}}},
      {"[::1]:21116", std::nullopt},  // matches neither pattern form, splits in too many parts
      {"2001:db8::1", std::nullopt},
      {"rs.example.com", std::nullopt},
      {"rs.example.com:0", std::nullopt},
      {"rs.example.com:-3", std::nullopt},
      {"rs.example.com:x", std::nullopt},
      {"a:b:c", std::nullopt},
      {"rs.example.com:99999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sc::split_host_port(text), want) << text;
}

class WebsocketUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.set("allow-websocket", "Y");
    options_.set("api-server", "https://api.example.com");
    options_.set("custom-rendezvous-server", "rs.example.com");
  }
  connect_test::ScopedOptions options_;
};

TEST_F(WebsocketUrlTest, MapsTargetsByTheRendezvousPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.7:21116", "ws://10.0.0.7:21118"},
      {"10.0.0.7:21115", "ws://10.0.0.7:21118"},
      {"10.0.0.7:21117", "ws://10.0.0.7:21119"},
      {"[2001:db8::1]:21117", "ws://[2001:db8::1]:21119"},
      {"[::1]:21117", "[::1]:21117"},
      {"rs.example.com:21116", "wss://rs.example.com/ws/id"},
      {"rs.example.com:21115", "wss://rs.example.com/ws/id"},
      {"relay.example.com:21117", "wss://relay.example.com/ws/relay"},
      {"rs.example.com", "rs.example.com"},
      {"rs.example.com:x", "rs.example.com:x"},
      {"rs.example.com:0", "rs.example.com:0"},
      {"a:b:21116", "a:b:21116"},
      {"2001:db8::1", "2001:db8::1"},
      {"ws://h.example:1", "ws://h.example:1"},
      {"wss://h.example/ws/id", "wss://h.example/ws/id"},
      {"", ""},
  };
  for (const auto& [target, url] : cases) EXPECT_EQ(sc::websocket_url(target), url) << target;
}

TEST_F(WebsocketUrlTest, SchemeFollowsApiServer) {
  for (const char* api : {"", "http", "https", "http://api.example.com", "ftp://https"}) {
    options_.set("api-server", api);
    const bool secure =
        std::string_view(api).size() >= 5 && std::string_view(api).starts_with("https");
    EXPECT_EQ(sc::websocket_url("rs.example.com:21116"),
              secure ? "wss://rs.example.com/ws/id" : "ws://rs.example.com/ws/id")
        << api;
  }
}

TEST_F(WebsocketUrlTest, RendezvousPortComesFromTheServerAddress) {
  options_.set("custom-rendezvous-server", "rs.example.com:30000");
  EXPECT_EQ(sc::websocket_url("10.0.0.7:30000"), "ws://10.0.0.7:30002");
  EXPECT_EQ(sc::websocket_url("10.0.0.7:29999"), "ws://10.0.0.7:30002");
  EXPECT_EQ(sc::websocket_url("rs.example.com:29999"), "wss://rs.example.com/ws/id");
  EXPECT_EQ(sc::websocket_url("10.0.0.7:21116"), "ws://10.0.0.7:21118");
  EXPECT_EQ(sc::websocket_url("relay.example.com:21116"), "wss://relay.example.com/ws/relay");
}

TEST_F(WebsocketUrlTest, OptionOtherThanY_LeavesTargetsAlone) {
  for (const char* value : {"", "N", "y", "Yes"}) {
    options_.set("allow-websocket", value);
    EXPECT_EQ(sc::websocket_url("10.0.0.7:21116"), "10.0.0.7:21116") << value;
    EXPECT_EQ(sc::websocket_url("rs.example.com:21116"), "rs.example.com:21116") << value;
  }
}

TEST(OffsetPortTest, Table) {
  struct Case {
    const char* text;
    std::int32_t offset;
    const char* want;
  } cases[] = {
      {"10.0.0.7:21116", -1, "10.0.0.7:21115"},
      {"[2001:db8::1]:21116", -2, "[2001:db8::1]:21114"},
      {"2001:db8::1", -1, "2001:db8::1"},
      {"rs.example.com", -1, "rs.example.com"},
      {"rs.example.com:0", 1, "rs.example.com:0"},
      {"rs.example.com:x", 1, "rs.example.com:x"},
      {"10.0.0.7:65535", 1, "10.0.0.7:65536"},
      {"cafe:8080", 1, "cafe:8080"},
      {"[::1]:21116", 1, "[::1]:21116"},
      {"a:b:c", 1, "a:b:c"},
      // The sum is not limited to the port range, and never wraps.
      {"h:2147483647", 1, "h:2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::offset_port(c.text, c.offset), c.want) << c.text;
}

}  // namespace
