#include "macsys/process_runner.hpp"

namespace macsys {

const ProcessRunner& process_runner() {
  return slot_of<const ProcessRunner, &system_process_runner>().get();
}

const ProcessRunner* set_process_runner(const ProcessRunner* runner) {
  return slot_of<const ProcessRunner, &system_process_runner>().set(runner);
}

}  // namespace macsys
