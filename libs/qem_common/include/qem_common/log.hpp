#pragma once

// The process-wide logger as every module sees it: a level test that costs one
// comparison before any formatting, then one record (level, target, file, line,
// message). `qem_common::setup_logging` (qem_common/logging/setup.hpp) installs
// the file writer behind it; before that, or when it failed, records go nowhere.
//
// Call sites name their target once per file, as the module path:
//   constexpr std::string_view kLogTarget = "qem_common::config";
//   ZLOG_INFO(kLogTarget, "loaded {} keys", n);

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qem_common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

namespace detail {
// Most verbose level the installed filter allows (Trace while a Capture is alive);
// Off until a logger or a capture exists.
extern std::atomic<std::uint8_t> max_level;
}  // namespace detail

inline bool level_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Applies the installed filter and hands the record to the sinks.
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message);

struct Record {
  Level level;
  std::string target;
  std::string file;
  std::uint32_t line;
  std::string message;
};

// Test support: while alive, every record of every level and target is also kept
// here (the file filter does not apply). Captures nest; each sees what was logged
// during its own lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  void clear();

 private:
  friend void write(Level, std::string_view, const char*, std::uint32_t, std::string_view);
  void add(const Record& record);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qem_common::log

#define ZLOG(level, target, ...)                                                               \
  do {                                                                                         \
    if (::qem_common::log::level_enabled(level)) {                                             \
      ::qem_common::log::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                          \
  } while (0)

#define ZLOG_ERROR(target, ...) ZLOG(::qem_common::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::qem_common::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::qem_common::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::qem_common::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG(::qem_common::log::Level::Trace, target, __VA_ARGS__)
