#pragma once

namespace libzandorix::updater {

// Body of the "zandorix-auto-update" thread: the root-update scheduler, for the
// rest of the process's life. Takes nothing from the start-up and returns nothing.
void updater_thread_main();

}  // namespace libzandorix::updater
