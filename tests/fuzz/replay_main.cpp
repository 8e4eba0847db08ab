// Runs a fuzz target's entry point over files, as an ordinary test: every file in
// each folder (or each file) named on the command line, in name order. A target's
// property failure aborts, which fails the test. Finding no input at all fails too,
// so a misplaced corpus cannot turn the test into a silent pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    // An exact-size heap block, so a read past the input shows under ASan.
    auto* data = new std::uint8_t[copy.size() + (copy.empty() ? 1 : 0)];
    std::copy(copy.begin(), copy.end(), data);
    LLVMFuzzerTestOneInput(data, copy.size());
    delete[] data;
  }
  std::printf("%zu inputs ran\n", files.size());
  return 0;
}
