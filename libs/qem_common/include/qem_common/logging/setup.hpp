#pragma once

// Setting up the process's log: `setup_logging` installs, once per process, the
// filter and the rotating file writer behind the ZLOG_* macros of qem_common/log.hpp.
//
// Files, in <log_dir>/<process kind>/ (log_dir from config/paths.hpp):
//   <stem>_rCURRENT.log                    the file being written
//   <stem>_r<begin time>.log               a rotated file, named after when it was begun
//   <stem>_r<begin time>.restart-NNNN.log  the same on a name clash
// where <stem> is the program's file name without its extension and the begin time is
// local time written %Y-%m-%d_%H-%M-%S. A file is rotated once more than 16 MiB have
// been written to it or when the local date changes; the 90 newest rotated files stay.
//
// The filter comes from the ZANDORIX_LOG variable ("info", "debug,qem_common::tls=warn",
// "info/^Username") when it parses without a single problem, else from the built-in
// specification.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/log.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace qem_common {

namespace logging {

inline constexpr const char* kFilterEnvVar = "ZANDORIX_LOG";

// In force whenever the environment gives no valid filter: debug for every target,
// quieter levels for the libraries that are chatty at debug level. The targets are
// those under which the HTTP client (curl, nghttp2 beneath it), TLS (openssl) and
// WebRTC (GStreamer's webrtc* debug categories; "webrtcice" is its ICE agent,
// "webrtcbin" its peer connection) are bridged into this log.
inline constexpr std::string_view kBuiltinFilterSpec =
    "debug,curl=warn,nghttp2=warn,openssl=warn,webrtc=warn,webrtcice=error,webrtcbin=error";

// Rotation and retention.
inline constexpr std::uint64_t kMaxFileBytes = 16ull * 1024 * 1024;  // 16 MiB
inline constexpr std::size_t kKeepRotatedFiles = 90;

// One rule: a target prefix (none for the default rule) and the least severe level
// it admits.
struct FilterRule {
  std::optional<std::string> prefix;
  log::Level level;
  bool operator==(const FilterRule&) const = default;
};

// Which log calls are written: the first rule (longest prefix first, the default rule
// last) whose prefix is a byte prefix of the target decides the level; with a text
// filter the message must also match it. A target that no rule matches is not written.
class Filter {
 public:
  Filter();
  Filter(std::vector<FilterRule> rules, std::shared_ptr<const re2::RE2> text_filter);

  bool admits(log::Level level, std::string_view target, std::string_view message) const;
  // Only the level test, for callers that have not formatted the message yet.
  bool admits_level(log::Level level, std::string_view target) const;
  // The most verbose level any rule admits (Off without rules).
  log::Level max_level() const;

  const std::vector<FilterRule>& rules() const { return rules_; }
  bool has_text_filter() const { return text_filter_ != nullptr; }

 private:
  std::vector<FilterRule> rules_;  // sorted
  std::shared_ptr<const re2::RE2> text_filter_;
};

struct ParsedFilter {
  Filter filter;
  std::vector<std::string> problems;
  // The problems joined with "; ".
  std::string report() const;
};

// Parses "rule,rule,.../regex". Every piece that cannot be used is skipped and
// reported; a caller that wants all-or-nothing checks `problems`.
ParsedFilter parse_filter_spec(std::string_view spec);

// The filter the set-up uses: the variable's text when it is given (set, UTF-8 and
// without any problem), else the built-in specification.
Filter choose_filter(const char* env_value);

// "[2024-05-01 10:20:30.123456 +02:00] INFO [file.cpp:12] message\n" in local time.
std::string format_line(std::chrono::system_clock::time_point when, log::Level level,
                        const char* file, std::uint32_t line, std::string_view message);

// The local time `when` as %Y-%m-%d_%H-%M-%S, as rotated files are named.
std::string file_time_stamp(std::chrono::system_clock::time_point when);

// The program's file name without its last extension; `fallback` without one.
std::string log_file_stem(std::string_view argv0, std::string_view fallback);

// When the file system says `file` was created (else last modified); nothing when it
// cannot tell.
std::optional<std::chrono::system_clock::time_point> file_begin_time(
    const std::filesystem::path& file);

struct WriterOptions {
  std::filesystem::path folder;
  std::string stem;
  std::uint64_t max_bytes = kMaxFileBytes;
  std::size_t keep_rotated = kKeepRotatedFiles;
  // Clock of the begin times and of the rotation test.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Begin time of a current file left from an earlier run.
  std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>
      leftover_begin_time = file_begin_time;
};

// Appends whole lines to the current file with one write each, rotating and pruning as
// described at the top. Thread-safe: one lock covers the rotation test, a rotation and
// the write of one line. Retention passes after rotations run on a worker thread of its
// own; the first one, when the log is begun, runs on the writing thread. Failures are
// reported on standard error and the process goes on.
class RotatingFileWriter {
 public:
  explicit RotatingFileWriter(WriterOptions options);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  void write(std::string_view line);

  // Waits until the retention passes handed to the worker so far have run.
  void wait_for_retention() const;

  std::filesystem::path current_path() const;
  std::uint64_t bytes_written() const;
  // Lets tests put the byte count near the rotation threshold without writing 16 MiB.
  void set_bytes_written_for_test(std::uint64_t bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Logger;

}  // namespace logging

// The installed logger. Logging stays in force for the life of the process whether
// or not the handle is kept; dropping it releases nothing.
class LoggerHandle {
 public:
  explicit LoggerHandle(std::shared_ptr<logging::Logger> logger);
  // With asynchronous writing, waits until every line logged before the call is in
  // the file; otherwise lines are there already.
  void flush() const;

 private:
  std::shared_ptr<logging::Logger> logger_;
};

// Installs the process's logger for `process_kind` (its folder under log_dir; "service"
// for the service) with `asynchronous` writing through a writer thread. Runs at most
// once per process; later calls return nothing, and so does a set-up that could not
// create the log folder (then nothing is ever written).
std::optional<LoggerHandle> setup_logging(bool asynchronous, std::string_view process_kind);

}  // namespace qem_common
