// What judging a protected channel's peer costs: once per connection, the
// connect-time record (SO_PEERCRED, SO_PEERPIDFD) and the code check on it; per
// read, a receive with the writer's credentials and pidfd against a plain read of
// the same bytes.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "macsys/code_integrity.hpp"
#include "macsys/peer_credentials.hpp"

namespace {

constexpr std::size_t kFrameBytes = 512;

struct Pair {
  Pair() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    macsys::system_peer_credentials().enable_sender_credentials(fds[0]);
  }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

void BM_ConnectedPeerAndCodeCheck(benchmark::State& state) {
  Pair pair;
  const macsys::CodeRequirement requirement{static_cast<std::uint32_t>(::getegid()), "bench"};
  for (auto _ : state) {
    auto peer = macsys::system_peer_credentials().connected_peer(pair.fds[0]);
    if (!peer) state.SkipWithError(peer.error().message.c_str());
    auto ok = macsys::system_code_integrity().check(*peer, requirement);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ConnectedPeerAndCodeCheck);

void BM_ReadWithSenderJudged(benchmark::State& state) {
  Pair pair;
  auto& credentials = macsys::system_peer_credentials();
  auto peer = credentials.connected_peer(pair.fds[0]);
  std::array<std::uint8_t, kFrameBytes> buffer{};
  for (auto _ : state) {
    (void)::write(pair.fds[1], buffer.data(), buffer.size());
    auto got = credentials.receive_with_sender(pair.fds[0], buffer);
    const bool same = got && *got && (*got)->sender && credentials.same_process(*peer, *(*got)->sender);
    if (!same) state.SkipWithError("writer not recognised");
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_ReadWithSenderJudged);

// The floor: the same bytes written and read, nobody judged.
void BM_PlainRead(benchmark::State& state) {
  Pair pair;
  std::array<std::uint8_t, kFrameBytes> buffer{};
  for (auto _ : state) {
    (void)::write(pair.fds[1], buffer.data(), buffer.size());
    benchmark::DoNotOptimize(::read(pair.fds[0], buffer.data(), buffer.size()));
  }
}
BENCHMARK(BM_PlainRead);

}  // namespace
