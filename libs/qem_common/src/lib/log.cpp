/*
 * Delivers log records to every live Capture and keeps the shared level at Trace once one
 * registers. Locks are taken in one order, the registry's and then a capture's own, so code
 * holding a capture's lock must not reach for the registry.
 */
#include "qem_common/log.hpp"

#include <algorithm>
#include <mutex>

namespace qem_common::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
}  // namespace detail

namespace {

// The pointers are not owned; each Capture adds and removes itself under the mutex.
struct Registry {
  std::mutex mutex;
  std::vector<Capture*> captures;
};

Registry& registry() {
  // Never freed, so it stays usable while static objects are being destroyed.
  static auto* r = new Registry;
  return *r;
}

}  // namespace

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
  std::uint8_t previous_level = 0;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.captures.empty()) return;
  Record record{level, std::string(target), file ? file : "<unnamed>", line,
                std::string(message)};
  // The registry lock is still held, so no capture can finish unregistering, and lose its state,
  // during the loop.
  for (Capture* c : r.captures) c->add(record);
}

Capture::Capture() : state_(new State) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  state_->previous_level = detail::max_level.load();
  r.captures.push_back(this);
  detail::max_level.store(static_cast<std::uint8_t>(Level::Trace));
}

Capture::~Capture() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, this);
    if (r.captures.empty()) detail::max_level.store(state_->previous_level);
  }
  // Only after unregistering, because until then write() may still add to it.
  delete state_;
}

void Capture::add(const Record& record) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(record);
}

// Returns a copy, which the caller can walk without the lock while new records arrive.
std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

// Counts matching records, not occurrences; an empty text matches every record.
std::size_t Capture::count(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(
      state_->records.begin(), state_->records.end(),
      [&](const Record& r) { return r.message.find(text) != std::string::npos; }));
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace qem_common::log
