// Peak heap of a message whose content comes before its tag, against the size of
// its text: the content is held as a tree until the tag is known, and a frame of
// up to 1 GiB must not turn into many times that. Each shape is the cheapest text
// for one kind of node; the counter `peak_per_byte` is the highest heap use above
// the start, divided by the text's size. The goal is at most 8 (the tree's nodes
// give about 6 for the densest shapes); a run that goes above it is reported as
// an error.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "libzandorix/ipc/data.hpp"

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_current.fetch_sub(malloc_usable_size(p));
}

void* counted_alloc(std::size_t n, std::size_t align) {
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (n + align - 1) / align * align)
                : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void counted_free(void* p) {
  note_free(p);
  std::free(p);
}

constexpr double kGoal = 8.0;

std::string repeated(std::string_view head, std::string_view element, std::string_view tail,
                     std::size_t target) {
  std::string out(head);
  out.reserve(target + element.size() + tail.size() + 1);
  bool first = true;
  while (out.size() + element.size() + tail.size() < target) {
    if (!first) out += ',';
    first = false;
    out += element;
  }
  out += tail;
  return out;
}

constexpr std::size_t kText = 16u << 20;  // 16 MiB, as a large frame of a peer

void BM_BufferedPeak(benchmark::State& state, std::string element) {
  const std::string text = repeated(R"({"c":[)", element, R"(],"t":"Close"})", kText);
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t base = g_current.load();
    g_peak.store(base);
    auto d = libzandorix::ipc::decode_message(text);
    benchmark::DoNotOptimize(d);
    ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(text.size());
  }
  state.counters["peak_per_byte"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  if (ratio > kGoal) state.SkipWithError("buffered content above 8 times its text");
}

// The configuration sync with its content first: a real message of that path.
void BM_BufferedSyncConfig(benchmark::State& state) {
  std::string key;
  for (int i = 0; i < 64; ++i) key += (i ? "," : "") + std::to_string((i * 37) & 255);
  const std::string text =
      R"({"c":[{"id":"123456789","password":"00ZmFrZS1zZWFsZWQ=","salt":"abcdefgh","key_pair":[[)" +
      key +
      R"(],[1,2,3]],"key_confirmed":true,"keys_confirmed":{}},{"rendezvous_server":"rs.example.net","nat_type":1,"serial":3,"unlock_pin":"","trusted_devices":"","socks":null,"options":{"a":"Y"}}],"t":"SyncConfig"})";
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t base = g_current.load();
    g_peak.store(base);
    auto d = libzandorix::ipc::decode_message(text);
    if (!d) state.SkipWithError("refused");
    benchmark::DoNotOptimize(d);
    ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(text.size());
  }
  state.counters["peak_per_byte"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_BufferedPeak, empty_arrays, std::string("[]"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BufferedPeak, zeros, std::string("0"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BufferedPeak, one_element_arrays, std::string("[0]"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BufferedPeak, nested_arrays, std::string("[[[[[[[[0]]]]]]]]"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BufferedPeak, empty_strings, std::string(R"("")"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BufferedPeak, escaped_strings, std::string(R"("\n")"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BufferedPeak, small_objects, std::string(R"({"":0})"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BufferedPeak, empty_objects, std::string("{}"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedSyncConfig);

}  // namespace

// Every allocation of the program is counted.
void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
