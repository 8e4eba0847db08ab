/*
 * Delivers events to the port registered for a channel through one installed post function, both
 * kept in process-wide state behind separate locks.
 */
#include "libzandorix/flutter/push_global_event.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace libzandorix::flutter {

namespace {

struct Bridge {
  std::shared_mutex mutex;
  std::map<std::string, std::int64_t, std::less<>> sinks;
  std::mutex post_mutex;
  PostMessage post;
};

Bridge& bridge() {
  static auto* b = new Bridge;
  return *b;
}

}  // namespace

void register_event_sink(std::string channel, std::optional<std::int64_t> port) {
  auto& b = bridge();
  std::unique_lock lock(b.mutex);
  if (port)
    b.sinks[std::move(channel)] = *port;
  else
    b.sinks.erase(channel);
}

void install_post_message(PostMessage post) {
  auto& b = bridge();
  std::lock_guard lock(b.post_mutex);
  b.post = std::move(post);
}

// No value means the channel has no sink; false can mean that no post function is installed. Both
// locks are held during the call, so the post function must not register sinks or install another
// function: it would deadlock.
std::optional<bool> push_global_event(std::string_view channel, std::string event) {
  auto& b = bridge();
  // Lock order: the sink map, then the post function.
  std::shared_lock lock(b.mutex);
  const auto it = b.sinks.find(channel);
  if (it == b.sinks.end()) return std::nullopt;
  std::lock_guard post_lock(b.post_mutex);
  if (!b.post) return false;
  return b.post(it->second, 0, event);
}

}  // namespace libzandorix::flutter
