#pragma once

// The one way this service runs an external program: an absolute path and an
// argument vector (never a shell string, never a search-path look-up), empty
// standard input, both outputs captured, no descriptor of ours inherited, and a
// bounded wait. A program that outlives its time-out is killed and the run fails;
// an empty output is never passed off as success.
//
// Callers go through `process_runner()`, so tests can install a runner that
// answers from canned outputs.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

struct ProcessOutput {
  // Exit status when the program exited, else 128 + the signal that ended it.
  int status = 0;
  std::string out;
  std::string err;
};

struct ProcessRequest {
  std::string path;               // absolute path of the program
  std::vector<std::string> args;  // arguments after argv[0] (which is `path`)
  std::chrono::milliseconds timeout{10'000};
  // Output beyond this (per stream, in bytes) fails the run.
  std::size_t max_output = 1 << 20;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end. Errors: a path that is not absolute, a failed
  // spawn, the time-out ("timed out after N ms running PATH"), too much output.
  // The exit status is reported, not judged.
  virtual Result<ProcessOutput> run(const ProcessRequest& request) const = 0;
};

// posix_spawn in its own process group, with an environment of only PATH (system
// folders) and LC_ALL=C, so the output has one stable form (safe from any thread).
const ProcessRunner& system_process_runner();

// The runner in force: the system's unless a test installed another.
const ProcessRunner& process_runner();

// Installs `runner` (not owned; it must outlive its use), or the system's again for
// nullptr. Returns the one installed before.
const ProcessRunner* set_process_runner(const ProcessRunner* runner);

using ScopedProcessRunner = ScopedFacility<const ProcessRunner, &set_process_runner>;

// Runs `path` with `args` through the runner in force, waiting at most `timeout`,
// with the default output cap: the form every caller of one tool uses.
Result<ProcessOutput> run_program(std::string path, std::vector<std::string> args,
                                  std::chrono::milliseconds timeout);

}  // namespace macsys
