#pragma once

// Two of our own WebRTC streams joined on this host: an offering one and the one
// that answers its endpoint. The offer's endpoint carries no candidates, so the
// answer's full description (candidates included) is applied to the offerer.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qem_common/webrtc/peer_connection.hpp"
#include "qem_common/webrtc/webrtc_stream.hpp"

namespace webrtc_test {

struct LocalPair {
  qem_common::webrtc::WebRTCStream offerer;
  qem_common::webrtc::WebRTCStream answerer;
};

inline boost::asio::awaitable<qem_common::Result<LocalPair>> make_local_pair(std::uint64_t timeout_ms = 10000) {
  using namespace qem_common::webrtc;
  using Clock = std::chrono::steady_clock;
  auto a = co_await connect("", timeout_ms, false);
  if (!a) co_return std::unexpected(a.error());
  auto b = co_await connect(a->local_endpoint(), timeout_ms, false);
  if (!b) co_return std::unexpected(b.error());
  auto full = co_await b->peer_connection()->complete_local_description(Clock::now() + std::chrono::milliseconds(300));
  if (!full) co_return std::unexpected(full.error());
  auto applied = co_await a->peer_connection()->set_remote_description(*full);
  if (!applied) co_return std::unexpected(applied.error());
  for (auto* s : {&*a, &*b}) {
    auto up = co_await s->poll_connected(Clock::now() + std::chrono::seconds(15));
    if (!up) co_return std::unexpected(up.error());
    if (!*up) co_return qem_common::make_error("local pair did not open");
  }
  co_return LocalPair{std::move(*a), std::move(*b)};
}

// The pair, or nothing after a test failure that says why.
inline boost::asio::awaitable<std::optional<LocalPair>> opened_local_pair(std::uint64_t timeout_ms = 10000) {
  auto pair = co_await make_local_pair(timeout_ms);
  if (!pair) {
    ADD_FAILURE() << "no local pair: " << pair.error().message;
    co_return std::nullopt;
  }
  co_return std::move(*pair);
}

}  // namespace webrtc_test
