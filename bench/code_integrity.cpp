// The per-frame inspection of a protected channel's writer, against the bare
// reads it cannot do without: every thread's status and the memory map, read
// once each into a large buffer.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "macsys/code_integrity.hpp"

namespace {

// A few threads, as the service's clients have.
struct Threads {
  Threads() {
    for (int i = 0; i < 4; ++i) workers.emplace_back([this] { while (!stop) ::usleep(10000); });
  }
  ~Threads() {
    stop = true;
    for (auto& t : workers) t.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
};

std::size_t read_all(const std::string& path, std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

void BM_CodeIntegrityCheck(benchmark::State& state) {
  Threads threads;
  const auto pid = static_cast<std::int32_t>(::getpid());
  for (auto _ : state) {
    auto r = macsys::system_code_integrity().check(pid);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CodeIntegrityCheck);

// The floor: the same texts read, nothing judged.
void BM_ProcReadsOnly(benchmark::State& state) {
  Threads threads;
  const std::string dir = "/proc/" + std::to_string(::getpid());
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    std::size_t n = 0;
    DIR* tasks = ::opendir((dir + "/task").c_str());
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') n += read_all(dir + "/task/" + e->d_name + "/status", buf);
    }
    ::closedir(tasks);
    n += read_all(dir + "/maps", buf);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ProcReadsOnly);

void BM_MapsReadOnly(benchmark::State& state) {
  const std::string maps = "/proc/" + std::to_string(::getpid()) + "/maps";
  std::vector<char> buf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(read_all(maps, buf));
}
BENCHMARK(BM_MapsReadOnly)->Arg(8192)->Arg(256 * 1024);

void BM_StatusReadOnly(benchmark::State& state) {
  const std::string status = "/proc/" + std::to_string(::getpid()) + "/status";
  std::vector<char> buf(8192);
  for (auto _ : state) benchmark::DoNotOptimize(read_all(status, buf));
}
BENCHMARK(BM_StatusReadOnly);

void BM_StatusPreadKeptOpen(benchmark::State& state) {
  const std::string status = "/proc/" + std::to_string(::getpid()) + "/status";
  const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(8192);
  for (auto _ : state) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    benchmark::DoNotOptimize(n);
  }
  ::close(fd);
}
BENCHMARK(BM_StatusPreadKeptOpen);

void BM_MapsPreadKeptOpen(benchmark::State& state) {
  const std::string maps = "/proc/" + std::to_string(::getpid()) + "/maps";
  const int fd = ::open(maps.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    benchmark::DoNotOptimize(n);
  }
  ::close(fd);
}
BENCHMARK(BM_MapsPreadKeptOpen);

}  // namespace
