// Option look-up against a bare locked map, and one record store against a bare
// write + fsync + rename of the same bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "qem_common/config/config.hpp"

namespace {

namespace cfg = qem_common::config;

// Gives the key text for an index: 17 becomes "option-number-17", the literal that both look-up
// benchmarks search for. If the format changes here, those literals must change too, or the
// benchmarks time a miss without any error.
std::string option_key(int i) { return fmt::format("option-number-{}", i); }

// A private HOME with a Config2 holding a realistic option map.
const std::filesystem::path& bench_home() {
  // The lambda runs once, on the first call. Static initialisation makes the other threads of an
  // eight-thread run wait until the home is ready, and later calls just return the path.
  static const std::filesystem::path home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zx-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so from here on tmpl holds the real
    // directory name.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    // The order matters: HOME already points at the new directory, the state is reset, the record
    // is stored, and init_global comes last, when the 40 options are on disk.
    cfg::test_hooks::reset_config_state();
    cfg::OptionMap options;
    for (int i = 0; i < 40; ++i) options.emplace(option_key(i), "Y");
    cfg::Config2 r;
    r.options = options;
    if (!cfg::store_record_file("2", r)) std::abort();
    cfg::Config2::init_global();
    return std::filesystem::path(tmpl);
  }();
  return home;
}

void BM_Config2GetOption(benchmark::State& state) {
  bench_home();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cfg::Config2::get_option("option-number-17"));
  }
}
BENCHMARK(BM_Config2GetOption)->Threads(1)->Threads(8);

// The baseline for the option look-up: the same map type behind a reader-writer lock, with nothing
// else around it.
struct BareMap {
  std::shared_mutex mutex;
  cfg::OptionMap map;
};

BareMap& bare_map() {
  // Filled once even when eight threads arrive together, and not deleted, so no destructor runs at
  // exit.
  static auto* m = [] {
    auto* b = new BareMap;
    for (int i = 0; i < 40; ++i) b->map.emplace(option_key(i), "Y");
    return b;
  }();
  return *m;
}

void BM_BareMapLookup(benchmark::State& state) {
  BareMap& b = bare_map();
  for (auto _ : state) {
    // A shared lock lets the readers overlap. It is held until the end of the turn, so the string
    // is copied while the map cannot change.
    std::shared_lock lock(b.mutex);
    auto it = b.map.find(std::string_view("option-number-17"));
    std::string value = it == b.map.end() ? std::string() : it->second;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BareMapLookup)->Threads(1)->Threads(8);

// One fixed record for both store benchmarks, so the plain write puts down text made from the same
// values.
cfg::Config2 store_record() {
  cfg::Config2 r;
  r.rendezvous_server = "rs.example.com:21116";
  r.nat_type = 1;
  r.serial = 12;
  r.socks = cfg::Socks5Server("socks5://127.0.0.1:1080", "user", "");
  for (int i = 0; i < 40; ++i) r.options.emplace(option_key(i), "Y");
  return r;
}

void BM_RecordStore(benchmark::State& state) {
  bench_home();
  const cfg::Config2 r = store_record();
  for (auto _ : state) {
    if (!cfg::store_record_file("2", r)) state.SkipWithError("store failed");
  }
}
BENCHMARK(BM_RecordStore)->Unit(benchmark::kMicrosecond);

void BM_BareWriteFsyncRename(benchmark::State& state) {
  // The text is made once before the loop, so the loop times file system calls and no TOML work.
  const std::string text = *cfg::write_pretty_toml(store_record().to_toml());
  // The files get a directory of their own, away from the record the other benchmarks use. Temp
  // and target share it, so the rename stays within one file system and replaces the target in one
  // step.
  const std::filesystem::path dir = bench_home() / "bare";
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "Zandorix2.toml").string();
  const std::string temp = (dir / "Zandorix2.tmp").string();
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The chain stops at the first failure, and a short write counts as one. fsync comes before
    // rename so that the target name does not point at data still waiting to be written.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("bare store failed");
    }
  }
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMicrosecond);

// The largest record file the reader takes, in its costliest shape for the
// parsed tree: as many small options as fit. Reports the load time and, from one
// load in a child process, the peak resident memory above an idle child's.
std::string largest_record_text() {
  std::string text = "[options]\n";
  for (int i = 0;; ++i) {
    std::string line = fmt::format("o{} = 'Y'\n", i);
    // The size is tested before the line is added, so the text can reach the limit but not pass
    // it. The first line, "o0 = 'Y'" with its newline, takes 9 bytes. The rising number keeps the
    // keys distinct, since TOML refuses duplicates.
    if (text.size() + line.size() > cfg::kMaxRecordFileBytes) break;
    text += line;
  }
  return text;
}

// wait4 returns the resource usage of this one child, with ru_maxrss in KiB on Linux. The child
// leaves through _exit, so exit handlers and buffers inherited from the parent are not run or
// flushed a second time.
long child_peak_rss_kib(bool load) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (load) benchmark::DoNotOptimize(cfg::Config2::load());
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) std::abort();
  return usage.ru_maxrss;
}

void BM_LoadLargestRecord(benchmark::State& state) {
  bench_home();
  const std::string text = largest_record_text();
  const std::filesystem::path path = cfg::Config::file_path("2");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    ::close(fd);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(cfg::Config2::load());
  }
  // Both children inherit the same parent memory, so the subtraction leaves what the load added. A
  // difference of 10240 KiB for a 1 MiB file gives 10 MiB above idle and 10 bytes per file byte.
  const long peak = child_peak_rss_kib(true) - child_peak_rss_kib(false);
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_MiB_above_idle"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_per_file_byte"] = static_cast<double>(peak) * 1024.0 / text.size();
  // Leave the ordinary record for the other benchmarks.
  if (!cfg::store_record_file("2", store_record())) std::abort();
}
BENCHMARK(BM_LoadLargestRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
