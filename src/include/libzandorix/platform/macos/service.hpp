#pragma once

// Facts about the user the service runs as.

#include <string>

namespace libzandorix::platform::macos {

// The effective user's account name, or "Unknown".
std::string current_user_name();

}  // namespace libzandorix::platform::macos
