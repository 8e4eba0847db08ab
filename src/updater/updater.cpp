/*
 * Runs the root update scheduler on the calling thread until it returns.
 */
#include "libzandorix/updater/updater.hpp"

#include "libzandorix/updater/scheduler.hpp"

namespace libzandorix::updater {

void updater_thread_main() { root_update_scheduler(); }

}  // namespace libzandorix::updater
