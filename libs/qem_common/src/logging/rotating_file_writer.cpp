// The log's file writer: the current file, its rotation by size and local date, the
// naming of rotated files and the retention of the newest of them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/line_format.hpp"
#include "macsys/file_write.hpp"
#include "qem_common/logging/setup.hpp"

namespace qem_common::logging {

namespace {

using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

constexpr std::string_view kCurrentMarker = "_rCURRENT";
constexpr std::string_view kRotatedMarker = "_r";
constexpr std::string_view kRestartMarker = ".restart-";
constexpr std::string_view kExtension = ".log";
// Mode of a new log file, before the process's file-creation mask.
constexpr mode_t kLogFileMode = 0644;

std::tm local_tm(Clock::time_point when) {
  std::time_t t = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Calendar day in the raw units of std::tm, years since 1900 and months from 0. That suffices
// because dates are only compared for equality.
struct LocalDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const LocalDate&) const = default;
};

LocalDate local_date(Clock::time_point when) {
  std::tm tm = local_tm(when);
  return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

// Failures of the log itself can only go to standard error.
void report(std::string_view what, const fs::path& path, int error) {
  std::string text = fmt::format("log: {} {}: {}\n", what, path.native(), std::strerror(error));
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

bool is_rotated_name(std::string_view name, std::string_view stem) {
  // stem + "_r" + a digit + anything + ".log"
  std::size_t head = stem.size() + kRotatedMarker.size();
  // The length test comes first because it guarantees that name[head] exists. The digit test keeps
  // the current file out, whose name goes on with 'C', so retention cannot delete it. Names ending
  // in ".log.gz" are neither counted nor deleted.
  return name.size() >= head + 1 + kExtension.size() && name.starts_with(stem) &&
         name.substr(stem.size()).starts_with(kRotatedMarker) &&
         std::isdigit(static_cast<unsigned char>(name[head])) && name.ends_with(kExtension);
}

// The log folder, open for the writer's life: listing and pruning then need no
// free descriptor, and descriptor exhaustion is just when the log grows fastest.
// Reopened when the folder at the path is no longer the one held. Safe from any
// thread.
class KeptFolder {
 public:
  explicit KeptFolder(fs::path folder) : folder_(std::move(folder)) {}
  ~KeptFolder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  KeptFolder(const KeptFolder&) = delete;
  KeptFolder& operator=(const KeptFolder&) = delete;

  // The names in the folder, or the errno of the failure.
  std::expected<std::vector<std::string>, int> names() {
    std::lock_guard lock(mutex_);
    // The stream is kept between calls, so it must be rewound or a second listing would begin
    // where the last one ended.
    if (int err = hold(); err != 0) return std::unexpected(err);
    ::rewinddir(dir_);
    std::vector<std::string> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because emplace_back may allocate and change it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir_)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) return std::unexpected(errno);
    return out;
  }

  // Removes one file of the folder; 0 or the errno.
  int remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (int err = hold(); err != 0) return err;
    return ::unlinkat(::dirfd(dir_), name.c_str(), 0) == 0 ? 0 : errno;
  }

  const fs::path& path() const { return folder_; }

 private:
  // Opens the folder when it is not held, or holds another than the one at the path.
  int hold() {
    // The caller must hold mutex_. Device and inode together identify a folder, so one that was
    // replaced at the same path is noticed and the old stream dropped. On failure dir_ is left
    // null and the next call tries again.
    if (dir_ != nullptr) {
      struct stat held {};
      struct stat now {};
      if (::fstat(::dirfd(dir_), &held) == 0 && ::stat(folder_.c_str(), &now) == 0 &&
          held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
        return 0;
      }
      ::closedir(dir_);
      dir_ = nullptr;
    }
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // On success the stream owns the descriptor and closedir closes both. On failure it must be
    // closed here, with errno saved before close can change it.
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    return 0;
  }

  const fs::path folder_;
  std::mutex mutex_;
  DIR* dir_ = nullptr;
};

// Deletes all but the `keep` highest-named rotated files. Stops at the first file it
// cannot delete.
void prune_rotated(KeptFolder& folder, const std::string& stem, std::size_t keep) {
  auto listed = folder.names();
  if (!listed) {
    report("cannot list", folder.path(), listed.error());
    return;
  }
  std::vector<std::string> names;
  for (auto& name : *listed) {
    if (is_rotated_name(name, stem)) names.push_back(std::move(name));
  }
  if (names.size() <= keep) return;
  // Time stamps have fixed-width fields, largest unit first, so descending names put the newest
  // first. Within one stamp, ".restart-0001.log" sorts above ".restart-0000.log", and that above
  // plain ".log", since 'r' is greater than 'l'. With keep = 2 and these three, the plain file is
  // deleted.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (std::size_t i = keep; i < names.size(); ++i) {
    // ENOENT means the file is already gone, which is the wanted result, so the pass goes on.
    if (int err = folder.remove(names[i]); err != 0 && err != ENOENT) {
      report("cannot delete", folder.path() / names[i], err);
      return;
    }
  }
}

// Runs retention passes in order on one thread, so a rotation never waits for one.
class RetentionWorker {
 public:
  // Passes already posted still run: run() returns only when stop_ is set and the queue is empty,
  // and the join waits for that.
  ~RetentionWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    // busy_ is needed because run() takes a task out before running it; an empty queue alone would
    // look idle during the last pass.
    idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, nothing left
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
      // Runs the task unlocked, so a rotation can post the next pass meanwhile.
      lock.unlock();
      task();
      lock.lock();
      busy_ = false;
      if (tasks_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void detail::append_line(std::string& out, Clock::time_point when, log::Level level,
                         const char* file, std::uint32_t line, std::string_view message) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when);
  // Flooring, unlike truncation, keeps this within 0 to 999999 even for times before the epoch, as
  // the six-digit field needs.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - secs).count();
  std::tm tm = local_tm(when);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off so that the divisions work on a positive number: -12600 seconds gives
  // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, printed as "-03:30".
  if (offset < 0) offset = -offset;
  fmt::format_to(std::back_inserter(out),
                 "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros, sign, offset / 3600, (offset % 3600) / 60, log::level_name(level),
                 file ? file : "<unnamed>", line);
  out.append(message);
  out.push_back('\n');
}

std::string format_line(Clock::time_point when, log::Level level, const char* file,
                        std::uint32_t line, std::string_view message) {
  std::string out;
  detail::append_line(out, when, level, file, line, message);
  return out;
}

std::string file_time_stamp(Clock::time_point when) {
  std::tm tm = local_tm(when);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Takes the last path component without its last extension: "/opt/bin/tool.x/" gives "tool" and
// "a.b.c" gives "a.b". A leading dot belongs to the name, so ".tool" stays whole. The fallback
// serves when nothing usable is left, as with "/" or "..".
std::string log_file_stem(std::string_view argv0, std::string_view fallback) {
  std::string_view name = argv0;
  while (name.ends_with('/')) name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return std::string(name);
}

std::optional<Clock::time_point> file_begin_time(const fs::path& file) {
  struct statx stx {};
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0) {
    return std::nullopt;
  }
  const statx_timestamp* ts = nullptr;
  // stx_mask tells which fields were really filled in. Where the file system has no birth time,
  // the modification time stands in, which may be later than the true beginning.
  if (stx.stx_mask & STATX_BTIME) {
    ts = &stx.stx_btime;
  } else if (stx.stx_mask & STATX_MTIME) {
    ts = &stx.stx_mtime;
  } else {
    return std::nullopt;
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts->tv_sec) + std::chrono::nanoseconds(ts->tv_nsec)));
}

// One mutex is held for the whole of write(), so lines from several threads stay whole and none
// meets a half-done rotation. The first write goes through begin(), later ones through rotate()
// when size or date demands it. The folder and the worker have locks of their own, because the
// retention thread works without this mutex.
struct RotatingFileWriter::Impl {
  WriterOptions options;
  fs::path current;

  mutable std::mutex mutex;  // guards everything below
  bool begun = false;
  int fd = -1;
  bool open_failure_reported = false;
  // Counts since the last open or failed rename, so after the latter it is less than the file's
  // size.
  std::uint64_t bytes = 0;
  Clock::time_point begin_time;
  LocalDate begin_date;

  KeptFolder folder;
  RetentionWorker worker;  // last member: joined before the rest goes

  explicit Impl(WriterOptions o)
      : options(std::move(o)),
        current(options.folder /
                (options.stem + std::string(kCurrentMarker) + std::string(kExtension))),
        folder(options.folder) {}

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Name for a file begun at `begun_at`, with ".restart-NNNN" when the plain name, its
  // ".gz" form or any restart form of that time is taken.
  fs::path rotated_path(Clock::time_point begun_at) {
    std::string base = options.stem + std::string(kRotatedMarker) + file_time_stamp(begun_at);
    std::string plain = base + std::string(kExtension);
    std::string restart_head = base + std::string(kRestartMarker);
    std::error_code ec;
    bool clash = fs::exists(fs::symlink_status(options.folder / plain, ec)) ||
                 fs::exists(fs::symlink_status(options.folder / (plain + ".gz"), ec));
    std::optional<unsigned long> highest;
    auto listed = folder.names();
    for (const std::string& name : listed ? *listed : std::vector<std::string>()) {
      if (!name.starts_with(restart_head)) continue;
      clash = true;
      std::string_view digits = std::string_view(name).substr(restart_head.size());
      std::size_t n = 0;
      // Nine digits at most stay below 10^9, so stoul cannot overflow even a 32-bit unsigned long.
      while (n < digits.size() && n < 9 && std::isdigit(static_cast<unsigned char>(digits[n]))) {
        ++n;
      }
      if (n == 0) continue;
      unsigned long value = std::stoul(std::string(digits.substr(0, n)));
      if (!highest || value > *highest) highest = value;
    }
    if (!clash) return options.folder / plain;
    // One above the highest number, without filling gaps: 0000 and 0003 lead to 0004, so the newer
    // file also sorts higher. When only the plain or ".gz" name is taken, numbering starts at
    // 0000.
    unsigned long next = highest ? *highest + 1 : 0;
    return options.folder / fmt::format("{}{:04}{}", restart_head, next, kExtension);
  }

  void open_current(Clock::time_point now) {
    fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
    if (fd < 0) {
      if (!open_failure_reported) report("cannot create", current, errno);
      open_failure_reported = true;
    } else {
      open_failure_reported = false;
    }
    bytes = 0;
    begin_time = now;
    begin_date = local_date(now);
  }

  // Runs at the first write, so a writer that logs nothing creates no file. A current file left
  // from before is renamed by its own begin time, or by now if that is unknown. The first
  // retention pass runs right here; later ones go to the worker.
  void begin(Clock::time_point now) {
    begun = true;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(current, ec))) {
      Clock::time_point t = options.leftover_begin_time(current).value_or(now);
      fs::path target = rotated_path(t);
      fs::rename(current, target, ec);
      if (ec) report("cannot rename", current, ec.value());
    }
    open_current(now);
    prune_rotated(folder, options.stem, options.keep_rotated);
    worker.start();
  }

  void rotate(Clock::time_point now) {
    fs::path target = rotated_path(begin_time);
    std::error_code ec;
    // Renamed while still open, because the descriptor follows the file and not its name: if the
    // rename fails, fd remains good for further lines.
    fs::rename(current, target, ec);
    if (ec) {
      // Keep writing to the file we have rather than truncating it; try again after
      // another full period.
      report("cannot rename", current, ec.value());
      bytes = 0;
      begin_time = now;
      begin_date = local_date(now);
      return;
    }
    if (fd >= 0) ::close(fd);
    open_current(now);
    // The stem and limit are copied, but the folder is only pointed to. That holds because worker
    // is declared after folder and so is destroyed, and joined, before it.
    worker.post([kept = &folder, stem = options.stem, keep = options.keep_rotated] {
      prune_rotated(*kept, stem, keep);
    });
  }

  void write(std::string_view line) {
    std::lock_guard lock(mutex);
    Clock::time_point now = options.now();
    // Size and date are checked before the line goes out, so the line that crosses the limit stays
    // in the old file: with max_bytes of 100, a count of 100 does not rotate but 101 does. A date
    // differing in either direction rotates, even if the clock was set back.
    if (!begun) {
      begin(now);
    } else if (bytes > options.max_bytes || local_date(now) != begin_date) {
      rotate(now);
    } else if (fd < 0) {
      open_current(now);
    }
    if (fd < 0) return;
    // Only a line written in full is counted; a failed one is reported and dropped.
    if (!macsys::write_all(fd, line)) {
      report("cannot write", current, errno);
      return;
    }
    bytes += line.size();
  }
};

RotatingFileWriter::RotatingFileWriter(WriterOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RotatingFileWriter::~RotatingFileWriter() = default;

void RotatingFileWriter::write(std::string_view line) { impl_->write(line); }

void RotatingFileWriter::wait_for_retention() const { impl_->worker.wait_idle(); }

std::filesystem::path RotatingFileWriter::current_path() const { return impl_->current; }

std::uint64_t RotatingFileWriter::bytes_written() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes;
}

void RotatingFileWriter::set_bytes_written_for_test(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->bytes = bytes;
}

}  // namespace qem_common::logging
