/*
 * Hands each log message to two kinds of receiver: the test-style captures registered at the
 * moment, and the one installed sink. Both live in a shared registry. Adding or removing a
 * capture, or installing the sink, happens under its mutex and recomputes the published level
 * limit. A write takes that mutex only when captures exist, and reaches the sink through an atomic
 * pointer, so ordinary logging does not contend here.
 */
#include "qem_common/log.hpp"

#include <algorithm>
#include <mutex>

#include "logging/log_sink.hpp"

namespace qem_common::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
}  // namespace detail

namespace {

// Captures and the installed sink. The sink, once installed, stays for the life of
// the process, so `write` may use it without holding the mutex.
struct Registry {
  std::mutex mutex;
  std::vector<Capture*> captures;
  // Mirrors captures.size() so that write() can skip the mutex when there is nothing to capture.
  std::atomic<std::size_t> capture_count{0};
  std::shared_ptr<detail::Sink> sink_owner;
  std::atomic<detail::Sink*> sink{nullptr};
};

Registry& registry() {
  // Allocated and never deleted, so logging still works while static objects are being destroyed
  // at exit.
  static auto* r = new Registry;
  return *r;
}

// Called with the registry's mutex held: captures see everything, the sink what its
// filter can admit.
void update_max_level(Registry& r) {
  Level level = Level::Off;
  if (auto* sink = r.sink.load(std::memory_order_acquire)) level = sink->max_level();
  if (!r.captures.empty()) level = Level::Trace;
  detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

}  // namespace

namespace detail {

bool install_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.sink_owner) return false;
  r.sink_owner = std::move(sink);
  // Published only after sink_owner holds the object; the release pairs with the acquire in
  // write(), which then sees a complete sink.
  r.sink.store(r.sink_owner.get(), std::memory_order_release);
  update_max_level(r);
  return true;
}

}  // namespace detail

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message) {
  if (level == Level::Off) return;
  auto& r = registry();
  if (r.capture_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(r.mutex);
    // Checked again under the mutex, because the last capture may have gone since the count was
    // read.
    if (!r.captures.empty()) {
      Record record{level, std::string(target), file ? file : "<unnamed>", line,
                    std::string(message)};
      for (Capture* c : r.captures) c->add(record);
    }
  }
  // The level limit is no substitute for admits(): while a capture exists the limit is Trace, so
  // messages the sink's filter rejects arrive here too.
  if (auto* sink = r.sink.load(std::memory_order_acquire);
      sink != nullptr && sink->admits(level, target, message)) {
    sink->write(level, file, line, message);
  }
}

Capture::Capture() : state_(std::make_unique<State>()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
  r.capture_count.store(r.captures.size(), std::memory_order_release);
  update_max_level(r);
}

Capture::~Capture() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Removal waits for the registry's mutex, which write() holds while calling add(), so no
    // thread can still be using this capture when state_ is destroyed.
    std::erase(r.captures, this);
    r.capture_count.store(r.captures.size(), std::memory_order_release);
    update_max_level(r);
  }
}

void Capture::add(const Record& record) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(record);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t Capture::count(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->records.begin(), state_->records.end(),
                    [&](const Record& r) { return r.message.find(text) != std::string::npos; }));
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace qem_common::log
