#pragma once

// The system log, for modules whose messages go there rather than to the process's
// own log. On Linux the form in force by default writes to syslog(3); tests install
// a recorder.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "macsys/installable.hpp"

namespace macsys {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // One message; safe from any thread.
  virtual void write(std::string_view message) = 0;
};

// Keeps the messages (the newest kMaxLines).
class RecordingSystemLog final : public SystemLog {
 public:
  static constexpr std::size_t kMaxLines = 4096;
  void write(std::string_view message) override;
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view text) const;  // lines that contain `text`
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The log in force: syslog(3) unless a test installed another.
SystemLog& system_log();

// Installs `log` (not owned; it must outlive its use), or the default again for
// nullptr. Returns the one installed before.
SystemLog* set_system_log(SystemLog* log);

using ScopedSystemLog = ScopedFacility<SystemLog, &set_system_log>;

}  // namespace macsys
