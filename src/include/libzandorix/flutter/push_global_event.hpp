#pragma once

// The UI bridge of the version check. Nothing in this service registers a UI
// event sink or installs the UI runtime's message-post function: the push is a
// hook for a process that does, and here it drops every event.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace libzandorix::flutter {

// The UI runtime's message-post function: posts [0, text] to a port; false when
// the message could not be posted.
using PostMessage = std::function<bool(std::int64_t port, std::int64_t tag, const std::string&)>;

// Registers (or with nullopt removes) the sink of a channel by its port.
void register_event_sink(std::string channel, std::optional<std::int64_t> port);
// Installs the message-post function (an empty function uninstalls it).
void install_post_message(PostMessage post);

// nullopt when no sink is registered under `channel`; else whether the event was
// posted (false when no post function is installed).
std::optional<bool> push_global_event(std::string_view channel, std::string event);

}  // namespace libzandorix::flutter
