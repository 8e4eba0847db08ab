/*
 * Exercises a log writer that appends lines to one current file, renames that file when it has
 * grown too big or the local day has changed, and deletes the oldest renamed files. The fixture
 * gives the writer a temporary folder and a clock that reads now_, so a test sets the time, writes
 * lines and compares the folder's names and contents with exact values. Size rotations are forced
 * by presetting the byte count or by a tiny max_bytes, not by writing megabytes. Retention after a
 * rotation may still be running when write() returns, so tests that depend on its deletions call
 * wait_for_retention() first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "log_test_util.hpp"
#include "qem_common/logging/setup.hpp"

namespace {

using namespace logtest;
using qem_common::log::Level;
using qem_common::logging::RotatingFileWriter;
using qem_common::logging::WriterOptions;
using Clock = std::chrono::system_clock;

// Every descriptor of the process taken, under a lowered limit, for one scope.
class DescriptorsExhausted {
 public:
  // Opens /dev/null until the process has no descriptor left. The soft limit is lowered first so
  // that the loop ends after at most 256 opens even where the normal limit is huge.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Only the soft limit changes. The hard limit stays as saved, which is what lets the
    // destructor raise the soft one again without privileges.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // Only EMFILE, the per-process limit, counts as success. If open() fails for another
        // reason the loop still ends, but ok() stays false and the test can stop.
        exhausted_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptor numbers a second time, by when they may belong to other
  // files.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  bool ok() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

// A writer in a fresh folder on a clock the test moves.
class WriterTest : public ::testing::Test {
 protected:
  // The zone is set before now_ is computed, because local_time() turns wall-clock fields into an
  // instant by the zone then in force. LineFormat changes TZ for the whole process, so each test
  // sets it anew.
  void SetUp() override {
    use_central_european_time();
    now_ = local_time(2024, 5, 1, 10, 20, 30);
  }

  WriterOptions options() {
    WriterOptions o;
    o.folder = dir_.path();
    o.stem = "service";
    // The lambda reads now_ through this at each call, so moving now_ takes effect at the writer's
    // next look at the clock. The writer must therefore not outlive the fixture.
    o.now = [this] { return now_; };
    return o;
  }

  fs::path file(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_;
  Clock::time_point now_;
};

TEST_F(WriterTest, LineFormat) {
  struct Case {
    const char* tz;
    // A function rather than a value: the instant has to be computed after the row's TZ is in
    // force, not while the table is being built.
    Clock::time_point (*when)();
    Level level;
    const char* file;
    std::uint32_t line;
    const char* message;
    const char* expected;
  };
  // POSIX zone strings count hours west of Greenwich as positive, so CET-1 prints +01:00 in
  // January and +02:00 in May, while NST3:30 prints -03:30. Microseconds are padded to six digits
  // (7 gives 000007), a null file prints as <unnamed>, and braces, percent signs and line breaks
  // in the message come out unchanged.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", [] { return local_time(2024, 5, 1, 10, 20, 30, 123456); },
       Level::Info, "libs/qem_common/src/config/config.cpp", 12, "hello",
       "[2024-05-01 10:20:30.123456 +02:00] INFO [libs/qem_common/src/config/config.cpp:12] "
       "hello\n"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", [] { return local_time(2024, 1, 2, 3, 4, 5, 7); }, Level::Warn,
       nullptr, 0, "two\nlines",
       "[2024-01-02 03:04:05.000007 +01:00] WARN [<unnamed>:0] two\nlines\n"},
      {"NST3:30", [] { return local_time(2024, 12, 31, 23, 59, 59, 999999); }, Level::Trace,
       "f.cpp", 4294967295u, "", "[2024-12-31 23:59:59.999999 -03:30] TRACE [f.cpp:4294967295] \n"},
      {"UTC0", [] { return local_time(2024, 5, 1, 0, 0, 0); }, Level::Error, "a", 1, "{} 100%",
       "[2024-05-01 00:00:00.000000 +00:00] ERROR [a:1] {} 100%\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    setenv("TZ", c.tz, 1);
    // Makes the C library take over the new TZ before when() and format_line() convert times.
    tzset();
    EXPECT_EQ(qem_common::logging::format_line(c.when(), c.level, c.file, c.line, c.message),
              c.expected);
  }
}

TEST_F(WriterTest, StemIsTheProgramNameWithoutItsLastExtension) {
  // The folder part goes first, then the last extension, so a.b.c keeps a.b. A leading dot does
  // not start an extension, and an argv0 without a file name yields the fallback given as second
  // argument.
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Zandorix.app/Contents/MacOS/service", "service"},
      {"service", "service"},
      {"./bin/tool.sh", "tool"},
      {"a.b.c", "a.b"},
      {".hidden", ".hidden"},
      {"", "Zandorix"},
      {"/", "Zandorix"},
  };
  for (const auto& [argv0, stem] : cases) {
    EXPECT_EQ(qem_common::logging::log_file_stem(argv0, "Zandorix"), stem) << argv0;
  }
}

TEST_F(WriterTest, FirstLineCreatesTheCurrentFile) {
  RotatingFileWriter w(options());
  EXPECT_TRUE(names_in(dir_.path()).empty());  // nothing before the first line
  w.write("one\n");
  w.write("two\n");
  EXPECT_EQ(w.current_path(), file("service_rCURRENT.log"));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"service_rCURRENT.log"});
  EXPECT_EQ(read_file(file("service_rCURRENT.log")), "one\ntwo\n");
  // Line breaks count too: 4 bytes for each of the two lines.
  EXPECT_EQ(w.bytes_written(), 8u);
}

TEST_F(WriterTest, RotatesOnceMoreThan16MiBWereWritten) {
  RotatingFileWriter w(options());
  w.write("first\n");
  // Exactly 16 MiB in the file: the next line still goes there.
  w.set_bytes_written_for_test(16'777'216);
  now_ += std::chrono::seconds(5);
  w.write("second\n");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"service_rCURRENT.log"});
  // The limit is tested before a line is written, not after, so this 7-byte line may push the file
  // past 16 MiB.
  EXPECT_EQ(w.bytes_written(), 16'777'216u + 7);
  // Now above it: the next line begins a new file, and the old one is named after the
  // time it was begun.
  now_ += std::chrono::seconds(5);
  // The clock now reads 10:20:40, yet the old file is named 10-20-30, when its first line came.
  // The new count holds just the 6 bytes of this line.
  w.write("third\n");
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"service_r2024-05-01_10-20-30.log", "service_rCURRENT.log"}));
  EXPECT_EQ(read_file(file("service_r2024-05-01_10-20-30.log")), "first\nsecond\n");
  EXPECT_EQ(read_file(file("service_rCURRENT.log")), "third\n");
  EXPECT_EQ(w.bytes_written(), 6u);

  // One byte above the limit is enough. The file rotated here was begun at 10:20:40, and that is
  // the time in its name although the clock reads 10:20:41.
  w.set_bytes_written_for_test(16'777'217);
  now_ += std::chrono::seconds(1);
  w.write("fourth\n");
  EXPECT_TRUE(fs::exists(file("service_r2024-05-01_10-20-40.log")));
  EXPECT_EQ(read_file(file("service_rCURRENT.log")), "fourth\n");
}

TEST_F(WriterTest, RotatesAtTheFirstLineOfANewLocalDay) {
  now_ = local_time(2024, 5, 1, 8, 0, 0);
  RotatingFileWriter w(options());
  w.write("morning\n");
  now_ = local_time(2024, 5, 1, 23, 59, 59, 999999);
  w.write("last minute\n");
  EXPECT_EQ(names_in(dir_.path()).size(), 1u);

  // One microsecond into the new local day. In UTC it is still 22:00 on 1 May, so comparing UTC
  // days would miss this rotation.
  now_ = local_time(2024, 5, 2, 0, 0, 0, 1);
  w.write("after midnight\n");
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"service_r2024-05-01_08-00-00.log", "service_rCURRENT.log"}));
  EXPECT_EQ(read_file(file("service_r2024-05-01_08-00-00.log")), "morning\nlast minute\n");
  EXPECT_EQ(read_file(file("service_rCURRENT.log")), "after midnight\n");

  // Several idle days later the next line again starts afresh.
  now_ = local_time(2024, 5, 9, 12, 0, 0);
  w.write("next week\n");
  // Names carry whole seconds: the file begun at 00:00:00.000001 becomes 00-00-00.
  EXPECT_TRUE(fs::exists(file("service_r2024-05-02_00-00-00.log")));
  EXPECT_EQ(read_file(file("service_rCURRENT.log")), "next week\n");
}

TEST_F(WriterTest, NameClashesGetRestartNumbers) {
  auto o = options();
  o.max_bytes = 4;  // every second line rotates; the clock stands still
  RotatingFileWriter w(o);
  for (int i = 0; i < 8; ++i) w.write("12345\n");
  w.wait_for_retention();
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{
                                       "service_r2024-05-01_10-20-30.log",
                                       "service_r2024-05-01_10-20-30.restart-0000.log",
                                       "service_r2024-05-01_10-20-30.restart-0001.log",
                                       "service_r2024-05-01_10-20-30.restart-0002.log",
                                       "service_r2024-05-01_10-20-30.restart-0003.log",
                                       "service_r2024-05-01_10-20-30.restart-0004.log",
                                       "service_r2024-05-01_10-20-30.restart-0005.log",
                                       "service_rCURRENT.log",
                                   }));
}

TEST_F(WriterTest, ExistingFilesOfTheSameTimeAreNotOverwritten) {
  struct Case {
    const char* what;
    std::vector<std::string> existing;
    std::string expected;
  };
  const std::string t = "service_r2024-05-01_10-20-30";
  // A begin time counts as taken if a plain, compressed or restart file bears it. The next number
  // is the highest found plus one, not the first gap: 0002 and 0010 give 0011. Files of another
  // second or stem do not count.
  const Case cases[] = {
      {"compressed twin", {t + ".log.gz"}, t + ".restart-0000.log"},
      {"restart file only", {t + ".restart-0007.log"}, t + ".restart-0008.log"},
      {"highest number wins",
       {t + ".log", t + ".restart-0002.log", t + ".restart-0010.log"},
       t + ".restart-0011.log"},
      {"other second", {"service_r2024-05-01_10-20-31.log"}, t + ".log"},
      {"other stem", {"other_r2024-05-01_10-20-30.log"}, t + ".log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& name : c.existing) write_file(dir.path() / name, "keep\n");
    auto o = options();
    o.folder = dir.path();
    // The 3 bytes of the first line already exceed this limit, so the second line rotates and the
    // first ends up under the expected name.
    o.max_bytes = 1;
    RotatingFileWriter w(o);
    w.write("ab\n");
    w.write("cd\n");
    w.wait_for_retention();
    EXPECT_EQ(read_file(dir.path() / c.expected), "ab\n");
    for (const auto& name : c.existing) EXPECT_EQ(read_file(dir.path() / name), "keep\n");
  }
}

TEST_F(WriterTest, LeftoverCurrentFileIsRenamedAfterItsBeginTime) {
  struct Case {
    const char* what;
    std::optional<Clock::time_point> leftover_time;
    std::string expected;
  };
  const Case cases[] = {
      {"file system time", local_time(2024, 4, 30, 7, 8, 9), "service_r2024-04-30_07-08-09.log"},
      {"no file system time: now", std::nullopt, "service_r2024-05-01_10-20-30.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.path() / "service_rCURRENT.log", "earlier run\n");
    auto o = options();
    o.folder = dir.path();
    // The callback captures dir and c by reference. Both are declared before w in each round and
    // so outlive it.
    o.leftover_begin_time = [&](const fs::path& p) {
      EXPECT_EQ(p, dir.path() / "service_rCURRENT.log");
      return c.leftover_time;
    };
    RotatingFileWriter w(o);
    w.write("this run\n");
    // The leftover file is renamed and not appended to, so lines of two runs do not mix in one
    // file.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{c.expected, "service_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir.path() / c.expected), "earlier run\n");
    EXPECT_EQ(read_file(dir.path() / "service_rCURRENT.log"), "this run\n");
  }
}

TEST_F(WriterTest, FileBeginTimeComesFromTheFileSystem) {
  // Two seconds of slack on either side allow for file systems that store times more coarsely than
  // the system clock.
  auto before = Clock::now() - std::chrono::seconds(2);
  write_file(file("x"), "x");
  auto after = Clock::now() + std::chrono::seconds(2);
  auto t = qem_common::logging::file_begin_time(file("x"));
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(*t, before);
  EXPECT_LT(*t, after);
  EXPECT_FALSE(qem_common::logging::file_begin_time(file("missing")).has_value());
}

// Prepared rotated files named service_r2020-01-01_00-00-00.log, ..._00-01-34.log and
// so on, in name order; also files the retention must never touch.
std::vector<std::string> prepare_rotated(const fs::path& dir, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    // Zero padding makes name order equal time order, which lets callers take prepared[0] as the
    // oldest. Index 93 gives 00-01-33; minutes stay within range up to n = 3600.
    names.push_back(fmt::format("service_r2020-01-01_00-{:02}-{:02}.log", i / 60, i % 60));
    write_file(dir / names.back(), "old\n");
  }
  // Each name misses the pattern in one respect: a further extension, no time, another stem,
  // another ending. Those dated 2019 are older than the prepared files and would go first if they
  // were counted.
  for (const char* foreign : {"service_r2019-01-01_00-00-00.log.gz", "service_rX.log",
                              "other_r2019-01-01_00-00-00.log", "service_r1.txt"}) {
    write_file(dir / foreign, "foreign\n");
  }
  return names;
}

TEST_F(WriterTest, RetentionAfterRotationKeepsThe90Newest) {
  // The log is begun before the files are prepared, so the pass at its beginning finds nothing to
  // delete and the one after the rotation does the work.
  RotatingFileWriter w(options());
  w.write("begin\n");
  // 94 prepared plus the one this rotation makes: 95.
  auto prepared = prepare_rotated(dir_.path(), 94);
  w.set_bytes_written_for_test(16'777'217);
  w.write("rotate\n");
  w.wait_for_retention();

  auto names = names_in(dir_.path());
  // 95 rotated files less the 90 kept leaves five to delete, and these are the oldest: 00-00-00 to
  // 00-00-04.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(fs::exists(file(prepared[i]))) << prepared[i];
  }
  for (std::size_t i = 5; i < prepared.size(); ++i) {
    EXPECT_TRUE(fs::exists(file(prepared[i]))) << prepared[i];
  }
  EXPECT_TRUE(fs::exists(file("service_r2024-05-01_10-20-30.log")));
  EXPECT_TRUE(fs::exists(file("service_rCURRENT.log")));
  // 90 rotated + current + 4 foreign.
  EXPECT_EQ(names.size(), 95u);
  EXPECT_TRUE(fs::exists(file("service_r2019-01-01_00-00-00.log.gz")));
  EXPECT_TRUE(fs::exists(file("service_rX.log")));
  EXPECT_TRUE(fs::exists(file("other_r2019-01-01_00-00-00.log")));
}

TEST_F(WriterTest, RetentionRunsWhenTheLogIsBegun) {
  auto prepared = prepare_rotated(dir_.path(), 95);
  RotatingFileWriter w(options());
  w.write("begin\n");  // the first pass runs on this thread: no wait needed
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(file(prepared[i]))) << prepared[i];
  EXPECT_EQ(names_in(dir_.path()).size(), 90u + 1 + 4);
}

// Descriptor exhaustion is when the log grows fastest: retention must still keep
// the folder to its 90 rotated files, with no descriptor free for a listing.
TEST_F(WriterTest, RetentionHoldsWhenNoDescriptorIsFree) {
  RotatingFileWriter w(options());
  w.write("begin\n");
  // Has to come before the exhaustion, since creating files needs descriptors.
  auto prepared = prepare_rotated(dir_.path(), 94);
  {
    // The inner scope gives the descriptors back before the folder is listed below. It also
    // includes the wait, so that the retention pass itself runs without a free descriptor.
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.ok());
    w.set_bytes_written_for_test(16'777'217);
    w.write("rotate\n");
    w.wait_for_retention();
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(file(prepared[i]))) << prepared[i];
  EXPECT_TRUE(fs::exists(file("service_r2024-05-01_10-20-30.log")));
  // 90 rotated + current (the rotated file's descriptor went to it) + 4 foreign.
  EXPECT_EQ(names_in(dir_.path()).size(), 95u);
}

TEST_F(WriterTest, LinesOfManyThreadsStayWholeAcrossRotations) {
  auto o = options();
  // The lines come to about 70 kB, so this limit gives some 35 files: enough rotations while
  // threads compete, yet few enough that retention deletes none.
  o.max_bytes = 2000;
  RotatingFileWriter w(o);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads start. w can be a
    // reference, as the threads are joined before it goes.
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) w.write(fmt::format("thread {} line {} end\n", t, i));
    });
  }
  for (auto& th : threads) th.join();
  w.wait_for_retention();

  std::set<std::string> seen;
  // The match covers the whole line, so a torn or merged line fails. The thread number is a single
  // digit, which holds for up to ten threads.
  const std::regex shape(R"(thread \d line \d+ end)");
  for (const auto& name : names_in(dir_.path())) {
    for (const auto& line : lines_of(read_file(file(name)))) {
      EXPECT_TRUE(std::regex_match(line, shape)) << line;
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  // Far fewer rotations than the retention keeps: every line is somewhere.
  EXPECT_LT(names_in(dir_.path()).size(), 80u);
  // With duplicates ruled out above, a count of 3200 means that no line was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
