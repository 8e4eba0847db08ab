#pragma once

// Helpers of the identity tests: running an oracle program (Python with PyNaCl,
// openssl) by argument vector, and private temporary folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace identity_support {

struct ProgramResult {
  int exit_code = -1;  // -1: could not be started or ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) with the arguments, feeding `input` on standard
// input, and collects both output streams.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {});

// Runs a Python snippet with /usr/bin/python3 (where Debian's modules load).
ProgramResult run_python(const std::string& code, const std::vector<std::string>& args = {},
                         const std::string& input = {});

// True when /usr/bin/python3 can import `module`.
bool python_has(const std::string& module);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

using test_support::TempDir;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace identity_support
