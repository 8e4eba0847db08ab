#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_runner.hpp"
#include "temp_dir.hpp"

namespace logtest {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// File names in `dir`, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Local time for the rest of the test: Central European, +01:00 in winter and +02:00
// in summer (a rule string, so no zone files are needed).
inline void use_central_european_time() {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

// The instant of a local wall-clock time in the zone in force.
inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s,
                                                        int micros = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(micros);
}

// Runs `body` in a child process (a process-wide logger can be installed once only)
// and gives its exit status; a child that dies by a signal gives 128 + signal, one
// that does not end in time fails the test.
inline int run_in_child(const std::function<int()>& body) {
  return test_support::run_in_child("logging test child", body);
}

}  // namespace logtest
