/*
 * Routes program runs through a replaceable ProcessRunner: getter and setter use the same slot_of
 * instantiation, and run_program looks the runner up on each call, so a replacement set earlier
 * also serves run_program.
 */
#include "macsys/process_runner.hpp"

#include <utility>

namespace macsys {

const ProcessRunner& process_runner() {
  return slot_of<const ProcessRunner, &system_process_runner>().get();
}

const ProcessRunner* set_process_runner(const ProcessRunner* runner) {
  return slot_of<const ProcessRunner, &system_process_runner>().set(runner);
}

Result<ProcessOutput> run_program(std::string path, std::vector<std::string> args,
                                  std::chrono::milliseconds timeout) {
  ProcessRequest request;
  request.path = std::move(path);
  request.args = std::move(args);
  request.timeout = timeout;
  return process_runner().run(request);
}

}  // namespace macsys
