#pragma once

// Release of keys that injected input left down, before the process ends.

namespace libzandorix::server::input_service {

// The first call in a process releases every held key and logs
// "fix_key_down_timeout_at_exit"; later calls do nothing.
void fix_key_down_timeout_at_exit();

}  // namespace libzandorix::server::input_service
