#pragma once

// What the kernel reports of this process in /proc/self/status, for tests and
// benchmarks that measure memory.

#include <cstdint>
#include <fstream>
#include <string>

namespace peer {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
inline std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

}  // namespace peer
