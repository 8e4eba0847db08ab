#pragma once

// A one-time copy of all options, taken at the first look-up and never refreshed:
// readers that must see the options as they were when the process first asked
// (the API-server address, the first privacy-mode back end) read it here.

#include <string>
#include <string_view>
#include <unordered_map>

namespace libzandorix::ui_interface {


// The value under `name` in UI_OPTIONS, or "" when there is none.
std::string get_option(std::string_view name);

}  // namespace libzandorix::ui_interface
