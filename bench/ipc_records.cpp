// The records' share of IPC message cost: FS write blocks (the largest messages a
// file transfer sends) encoded and decoded in MB/s of block data, and the small
// mouse and keyboard messages in ns per message (goal: well under 1 us).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "libzandorix/ipc/data.hpp"
#include "qem_common/json/output.hpp"

namespace {

using libzandorix::ipc::Data;
using libzandorix::ipc::DataKeyboard;
using libzandorix::ipc::DataMouse;
using libzandorix::ipc::FS;
using libzandorix::ipc::Key;
using qem_common::json::Output;

Data write_block(std::size_t size) {
  // The fixed seed gives the same bytes on each call, so encode and decode work on equal blocks.
  // The cast keeps the low 8 bits of each random number.
  std::mt19937 rng(42);
  qem_common::json::Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return Data::FS{FS{FS::WriteBlock{3, 1, qem_common::json::SharedBytes(std::move(bytes)), true}}};
}

std::string encoded(const Data& d) {
  Output out;
  libzandorix::ipc::encode_message(d, out);
  return out.str();
}

void BM_WriteBlockEncode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Data block = write_block(size);
  // Room for four characters per block byte, enough for three digits and a comma, plus 128 for the
  // rest. A 64 KiB block gets 262272 bytes, which keeps buffer growth out of the loop as long as
  // the text fits.
  Output out(size * 4 + 128);
  for (auto _ : state) {
    out.clear();
    libzandorix::ipc::encode_message(block, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the block's own bytes, not the longer JSON text, so encoding and decoding rates use the
  // same measure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // The buffer is cleared on each turn, so after the loop it holds one message and this is that
  // message's length.
  state.counters["json_bytes"] = static_cast<double>(out.size());
}

void BM_WriteBlockDecode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Encoded once before the loop, so decoding alone is timed.
  std::string text = encoded(write_block(size));
  for (auto _ : state) {
    auto d = libzandorix::ipc::decode_message(text);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same block with "c" before "t": buffered as a tree first, then converted.
void BM_WriteBlockDecodeContentFirst(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string text = encoded(write_block(size));
  // The opening shown at the right is 14 characters up to the content, and one closing brace
  // follows it, hence 14 and 15. A 16-character text would leave 1 character of content. This
  // relies on the encoder writing "t" first and without spaces.
  std::string content = text.substr(14, text.size() - 15);  // {"t":"FS","c": ... }
  std::string reordered = "{\"c\":" + content + ",\"t\":\"FS\"}";
  for (auto _ : state) {
    auto d = libzandorix::ipc::decode_message(reordered);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_WriteBlockEncode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_WriteBlockDecode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_WriteBlockDecodeContentFirst)->Arg(64 << 10)->Arg(1 << 20);

// The index is the benchmark's argument and also picks the label in kSmallNames, so cases and
// names must keep the same order. Index 3 falls to the default.
Data small_message(int which) {
  switch (which) {
    case 0:
      return Data::Mouse{DataMouse{DataMouse::MoveTo{1920, -1080}}};
    case 1:
      return Data::Mouse{DataMouse{DataMouse::Click{libzandorix::ipc::PointerButton::Left}}};
    case 2:
      return Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Key::named(Key::Code::Shift)}}};
    default:
      return Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{Key::layout(U'\u00e9')}}};
  }
}
const char* kSmallNames[] = {"mouse_move", "mouse_click", "key_down", "key_layout"};

void BM_SmallEncode(benchmark::State& state) {
  Data d = small_message(static_cast<int>(state.range(0)));
  Output out;
  for (auto _ : state) {
    out.clear();
    libzandorix::ipc::encode_message(d, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The array is indexed without a check, so the registered range must stay within its four names.
  state.SetLabel(kSmallNames[state.range(0)]);
  // Lets the library report messages per second beside the time per message.
  state.SetItemsProcessed(state.iterations());
}

void BM_SmallDecode(benchmark::State& state) {
  std::string text = encoded(small_message(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto d = libzandorix::ipc::decode_message(text);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetLabel(kSmallNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}

// DenseRange includes both ends, so this runs 0, 1, 2 and 3, one for each message. A new message
// needs a case, a name and a wider range here and in the line below.
BENCHMARK(BM_SmallEncode)->DenseRange(0, 3);
BENCHMARK(BM_SmallDecode)->DenseRange(0, 3);

}  // namespace
