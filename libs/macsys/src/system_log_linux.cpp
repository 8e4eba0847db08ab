#include <syslog.h>

#include <atomic>

#include "macsys/system_log.hpp"

namespace macsys {

void RecordingSystemLog::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  if (lines_.size() == kMaxLines) lines_.pop_front();
  lines_.emplace_back(message);
}

std::vector<std::string> RecordingSystemLog::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::size_t RecordingSystemLog::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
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

std::atomic<SystemLog*>& installed() {
  static auto* log = new std::atomic<SystemLog*>(nullptr);
  return *log;
}

}  // namespace

SystemLog& system_log() {
  SystemLog* l = installed().load(std::memory_order_acquire);
  return l != nullptr ? *l : default_log();
}

SystemLog* set_system_log(SystemLog* log) {
  return installed().exchange(log, std::memory_order_acq_rel);
}

}  // namespace macsys
