#pragma once

// Looks through this process's writable private memory for a secret, as a probe
// with read access to the process would after the secret's owner has let it go.
//
// The secret is handed over masked (each byte XOR `mask`) so that the test's own
// copy never matches. Memory is read through /proc/self/mem, which the sanitizers
// do not see: freed blocks in the allocator's quarantine are read without a report.
// Mappings larger than 1 GiB (the sanitizers' shadow and reserved spaces) and the
// thread stacks are passed over: the probe looks at the heap.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace heap_probe {

struct Masked {
  std::vector<std::uint8_t> bytes;  // secret XOR mask
  std::uint8_t mask = 0;
};

// Masks `n` bytes produced by `byte(i)` without keeping them in clear.
template <class F>
Masked mask_of(std::size_t n, std::uint8_t mask, F&& byte) {
  Masked m;
  m.mask = mask;
  m.bytes.resize(n);
  for (std::size_t i = 0; i < n; ++i) m.bytes[i] = static_cast<std::uint8_t>(byte(i) ^ mask);
  return m;
}

// True when the bytes [from, to) of the secret appear anywhere in the heap.
inline bool heap_holds(const Masked& secret, std::size_t from, std::size_t to) {
  const std::size_t n = to - from;
  if (n == 0 || to > secret.bytes.size()) return false;
  const auto want = [&](std::size_t k) {
    return static_cast<std::uint8_t>(secret.bytes[from + k] ^ secret.mask);
  };
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  constexpr std::size_t kChunk = 1 << 20;
  static std::vector<std::uint8_t> buf(kChunk + 64);
  bool found = false;
  std::string line;
  while (!found && std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in, path);
    path.erase(0, path.find_first_not_of(' '));
    if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    if (!path.empty() && path != "[heap]") continue;
    const auto dash = range.find('-');
    const std::uint64_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (hi - lo > (std::uint64_t{1} << 30)) continue;
    // Chunks overlap by n - 1 bytes so that no match is cut in two.
    for (std::uint64_t at = lo; at < hi && !found;) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, hi - at));
      const ssize_t got = ::pread(mem, buf.data(), len, static_cast<off_t>(at));
      if (got <= 0) {
        at += len;
        continue;
      }
      const std::size_t g = static_cast<std::size_t>(got);
      const std::uint8_t first = want(0);
      for (std::size_t i = 0; i + n <= g && !found; ++i) {
        const void* hit = std::memchr(buf.data() + i, first, g - n + 1 - i);
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf.data());
        std::size_t k = 1;
        while (k < n && buf[i + k] == want(k)) ++k;
        found = k == n;
      }
      std::memset(buf.data(), 0, g);
      if (g < n || at + g >= hi) break;
      at += g - (n - 1);
    }
  }
  ::close(mem);
  return found;
}

// The secret as a JSON string of \u escapes only: its clear bytes never stand in
// the text (each byte must be below 0x80).
inline std::string escaped_json_string(const Masked& secret) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::uint8_t b : secret.bytes) {
    const std::uint8_t c = static_cast<std::uint8_t>(b ^ secret.mask);
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out + "\"";
}

}  // namespace heap_probe
