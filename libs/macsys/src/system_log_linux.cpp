/*
 * Provides two logs: one keeps recent messages in memory under a mutex, the other sends them to
 * syslog. system_log returns the one currently in the slot.
 */
#include <syslog.h>

#include "macsys/system_log.hpp"

namespace macsys {

void RecordingSystemLog::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  // Dropping the oldest line first keeps the buffer within kMaxLines.
  if (lines_.size() == kMaxLines) lines_.pop_front();
  lines_.emplace_back(message);
}

std::vector<std::string> RecordingSystemLog::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so later writes don't affect the caller.
  return {lines_.begin(), lines_.end()};
}

std::size_t RecordingSystemLog::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Counts lines, not occurrences: a line containing text twice adds 1.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void RecordingSystemLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

namespace {

class Syslog final : public SystemLog {
 public:
  void write(std::string_view message) override {
    // The message is data, never the format.
    ::syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(message.size()), message.data());
  }
};

SystemLog& default_log() {
  static auto* log = new Syslog();
  return *log;
}

}  // namespace

SystemLog& system_log() { return slot_of<SystemLog, &default_log>().get(); }

SystemLog* set_system_log(SystemLog* log) { return slot_of<SystemLog, &default_log>().set(log); }

}  // namespace macsys
