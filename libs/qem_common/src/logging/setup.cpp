// The process's logger: filter, line format, and the file writer, with lines written
// either by the logging thread itself or by one writer thread fed from a queue.

#include "qem_common/logging/setup.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/line_format.hpp"
#include "logging/log_sink.hpp"
#include "qem_common/config/paths.hpp"

namespace qem_common {

namespace logging {

namespace {

using Clock = std::chrono::system_clock;

// Asynchronous writing: lines wait in at most this many buffers; a logging thread
// that finds none free waits for the writer thread.
constexpr std::size_t kAsyncBuffers = 50;
constexpr std::size_t kAsyncBufferBytes = 200;
// A buffer that grew past this for one long message is given back to the allocator.
constexpr std::size_t kAsyncBufferKeepBytes = 64 * 1024;

class AsyncLines {
 public:
  explicit AsyncLines(RotatingFileWriter& writer) : writer_(writer) {
    free_.resize(kAsyncBuffers);
    for (auto& b : free_) b.reserve(kAsyncBufferBytes);
    thread_ = std::thread([this] { run(); });
  }

  // The logger lives for the rest of the process; this runs only in tests.
  ~AsyncLines() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_cv_.notify_all();
    thread_.join();
  }

  template <class Format>
  void push(Format&& format) {
    std::string buffer;
    {
      std::unique_lock lock(mutex_);
      free_cv_.wait(lock, [this] { return !free_.empty(); });
      buffer = std::move(free_.back());
      free_.pop_back();
    }
    format(buffer);
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(buffer));
    }
    ready_cv_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [this] { return ready_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_cv_.wait(lock, [this] { return stop_ || !ready_.empty(); });
      if (ready_.empty()) return;
      std::string line = std::move(ready_.front());
      ready_.pop_front();
      writing_ = true;
      lock.unlock();
      writer_.write(line);
      line.clear();
      if (line.capacity() > kAsyncBufferKeepBytes) {
        line = std::string();
        line.reserve(kAsyncBufferBytes);
      }
      lock.lock();
      writing_ = false;
      free_.push_back(std::move(line));
      free_cv_.notify_one();
      if (ready_.empty()) idle_cv_.notify_all();
    }
  }

  RotatingFileWriter& writer_;
  std::mutex mutex_;
  std::condition_variable ready_cv_, free_cv_, idle_cv_;
  std::vector<std::string> free_;
  std::deque<std::string> ready_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

class Logger final : public log::detail::Sink {
 public:
  Logger(Filter filter, WriterOptions options, bool asynchronous)
      : filter_(std::move(filter)), writer_(std::move(options)) {
    if (asynchronous) async_ = std::make_unique<AsyncLines>(writer_);
  }

  log::Level max_level() const override { return filter_.max_level(); }

  bool admits(log::Level level, std::string_view target, std::string_view message) const override {
    return filter_.admits(level, target, message);
  }

  void write(log::Level level, const char* file, std::uint32_t line,
             std::string_view message) override {
    Clock::time_point when = Clock::now();
    if (async_) {
      async_->push([&](std::string& buffer) {
        detail::append_line(buffer, when, level, file, line, message);
      });
    } else {
      writer_.write(format_line(when, level, file, line, message));
    }
  }

  void flush() {
    if (async_) async_->flush();
  }

 private:
  Filter filter_;
  RotatingFileWriter writer_;
  std::unique_ptr<AsyncLines> async_;  // after writer_: stopped before it goes
};

}  // namespace logging

LoggerHandle::LoggerHandle(std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {}

void LoggerHandle::flush() const {
  if (logger_) logger_->flush();
}

namespace {

std::optional<LoggerHandle> set_up(bool asynchronous, std::string_view process_kind) {
  std::filesystem::path folder = config::paths::log_dir();
  if (!process_kind.empty()) folder /= std::filesystem::path(process_kind);
  // No home and no kind: the working directory.
  if (folder.empty()) folder = ".";

  logging::Filter filter = logging::choose_filter(std::getenv(logging::kFilterEnvVar));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;

  logging::WriterOptions options;
  options.folder = folder;
  options.stem = logging::log_file_stem(program_invocation_name ? program_invocation_name : "",
                                        config::app_name());
  auto logger =
      std::make_shared<logging::Logger>(std::move(filter), std::move(options), asynchronous);
  if (!log::detail::install_sink(logger)) return std::nullopt;
  return LoggerHandle(std::move(logger));
}

}  // namespace

std::optional<LoggerHandle> setup_logging(bool asynchronous, std::string_view process_kind) {
  static std::once_flag once;
  std::optional<LoggerHandle> handle;
  std::call_once(once, [&] { handle = set_up(asynchronous, process_kind); });
  return handle;
}

}  // namespace qem_common
