/*
 * Thin adapters over the shared child runner, plus hex conversion and a scoped environment change.
 * Both run functions pass their result through one converter, so callers see a real exit status or
 * -1. The environment guard records the old value before it changes anything, and its destructor
 * relies on that record.
 */
#include "identity_support.hpp"

#include "child_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace identity_support {

namespace {

ProgramResult from(test_support::ChildResult r) {
  // Only a clean exit gives its status here; a signal or a time-out is -1.
  const bool exited = r.exit_code >= 0 && r.exit_code < 128 && !r.timed_out;
  // A status of 3 stays 3, while 137 lies outside 0 to 127 and becomes -1; both streams are passed
  // on either way.
  return ProgramResult{exited ? r.exit_code : -1, std::move(r.out), std::move(r.err)};
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input) {
  return from(test_support::run_child(argv, input));
}

ProgramResult run_python(const std::string& code, const std::vector<std::string>& args,
                         const std::string& input) {
  return from(test_support::run_python(code, args, input));
}

bool python_has(const std::string& module) { return test_support::python_has(module); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xAF gives 10 and
  // 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Testing i + 1 leaves out an unpaired last digit: "4a7" gives the single byte 0x4a. std::stoi
  // throws on a pair such as "zz".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer. An unset variable leaves previous_
  // empty, which differs from one set to "".
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace identity_support
