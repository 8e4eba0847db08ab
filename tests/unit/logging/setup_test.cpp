// The set-up as the service uses it. A logger can be installed once per process, so
// every case runs in a child process of its own.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "log_test_util.hpp"
#include "macsys/user_db.hpp"
#include "peer_home.hpp"
#include "qem_common/log.hpp"
#include "qem_common/logging/setup.hpp"

namespace {

using namespace logtest;

constexpr const char* kStem = "unit_logging";  // this test program's name

// Gives each test a private home and the paths expected beneath it. Set-up runs only in the bodies
// handed to run_in_child, and the parent looks at the files after the child has ended, so the test
// process itself installs no logger and later tests start fresh.
class SetupLoggingTest : public ::testing::Test {
 protected:
  fs::path log_folder(const char* kind = "service") const {
    return home_.path() / "Library/Logs/Zandorix" / kind;
  }
  fs::path current_file(const char* kind = "service") const {
    return log_folder(kind) / (std::string(kStem) + "_rCURRENT.log");
  }

  // In the child: HOME is the private one it inherits; the filter variable as
  // given, then the set-up.
  void prepare_child(const char* filter_env) const {
    if (filter_env) {
      setenv("ZANDORIX_LOG", filter_env, 1);
    } else {
      // The child inherits the parent's environment, so a value set outside the tests could
      // otherwise choose the filter.
      unsetenv("ZANDORIX_LOG");
    }
  }

  peer::ScopedHome home_{"zx-logging"};
};

// Every line of the file in the shape of the log; gives level and message of each.
// The regular expression sees only the head of a line (std::regex recurses per
// character, and some messages are long).
std::vector<std::string> messages_of(const std::string& text) {
  // Group 1 is the level. The source path is part of the shape, so a line logged from another file
  // fails the check.
  static const std::regex head_shape(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] (ERROR|WARN|INFO|DEBUG|TRACE) \[tests/unit/logging/setup_test\.cpp:\d+\] )");
  std::vector<std::string> messages;
  for (const auto& line : lines_of(text)) {
    // The search for the closing bracket starts at the source location, since the timestamp before
    // it also ends in "] ".
    std::size_t file_at = line.find(" [tests/");
    std::size_t end = file_at == std::string::npos ? std::string::npos : line.find("] ", file_at);
    std::smatch m;
    // Without a complete head, end is npos and the first 200 characters go to the expression,
    // which cannot match them. The expectation then fails and m stays empty, so the end + 2 below
    // is not computed from npos.
    std::string head = end == std::string::npos ? line.substr(0, 200) : line.substr(0, end + 2);
    EXPECT_TRUE(std::regex_match(head, m, head_shape)) << "line: " << line.substr(0, 200);
    if (!m.empty()) messages.push_back(m[1].str() + " " + line.substr(end + 2));
  }
  return messages;
}

// Eight messages whose levels and targets tell the filters apart: the built-in one drops "config
// trace" and "tls debug" and leaves six, while "qem_common::config=trace" keeps just the first
// three. The calls have to stay in this source file, because messages_of checks the path in each
// line.
void log_the_sample() {
  ZLOG_INFO("qem_common::config", "config info");
  ZLOG_TRACE("qem_common::config", "config trace");
  ZLOG_DEBUG("qem_common::config::x", "config debug");
  ZLOG_DEBUG("openssl", "tls debug");
  ZLOG_WARN("openssl", "tls warn");
  ZLOG_INFO("service", "Username: {}", "root");
  ZLOG_INFO("service", "other info");
  ZLOG_ERROR("libzandorix::ipc", "ipc error");
}

TEST_F(SetupLoggingTest, FilterFromTheEnvironmentOrBuiltIn) {
  const std::vector<std::string> builtin = {"INFO config info", "DEBUG config debug",
                                            "WARN tls warn",    "INFO Username: root",
                                            "INFO other info",  "ERROR ipc error"};
  struct Case {
    const char* env;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {nullptr, builtin},
      {"info",
       {"INFO config info", "WARN tls warn", "INFO Username: root", "INFO other info",
        "ERROR ipc error"}},
      {"qem_common::config=trace",
       {"INFO config info", "TRACE config trace", "DEBUG config debug"}},
      {"info/^Username", {"INFO Username: root"}},
      // One bad piece: the whole variable is ignored, silently.
      {"info,a=loud", builtin},
      {"info,my module=debug", builtin},
      {"info,a=b=c", builtin},
      {"info/x/y", builtin},
      {"trace/(", builtin},
      {"trace,\xff", builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // The cases share one home. Without this the next child would find the earlier file and rotate
    // it away, and the folder check below would see two names.
    fs::remove_all(home_.path() / "Library");
    // The child reports through its exit status, with a different number for each step that can
    // fail where there are several; expectations about the files are left to the parent.
    int rc = run_in_child([&] {
      prepare_child(c.env);
      auto handle = qem_common::setup_logging(false, "service");
      if (!handle) return 1;
      log_the_sample();
      return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(messages_of(read_file(current_file())), c.written);
    // Nothing else in the folder: no rotated file, no problem report.
    EXPECT_EQ(names_in(log_folder()), std::vector<std::string>{current_file().filename()});
  }
}

TEST_F(SetupLoggingTest, AnEmptyFilterWritesNothing) {
  int rc = run_in_child([&] {
    // Set but empty is not the same as unset: it is a valid spec with no rules, so the built-in
    // filter does not step in.
    prepare_child("");
    if (!qem_common::setup_logging(false, "service")) return 1;
    log_the_sample();
    // The set-up has succeeded, yet even Error is off.
    return qem_common::log::level_enabled(qem_common::log::Level::Error) ? 2 : 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(current_file()));
}

TEST_F(SetupLoggingTest, RunsOnceAndLaterCallsGiveNoHandle) {
  int rc = run_in_child([&] {
    prepare_child(nullptr);
    auto first = qem_common::setup_logging(false, "service");
    // The other kind makes a wrongly repeated set-up visible: it would leave a folder named
    // "other", which is checked at the end.
    auto second = qem_common::setup_logging(false, "other");
    if (!first) return 1;
    if (second) return 2;
    first.reset();  // logging stays in force without the handle
    ZLOG_INFO("service", "after the handle");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(messages_of(read_file(current_file())),
            std::vector<std::string>{"INFO after the handle"});
  EXPECT_FALSE(fs::exists(log_folder("other")));
}

TEST_F(SetupLoggingTest, FolderFollowsTheProcessKind) {
  struct Case {
    const char* what;
    const char* kind;
    bool no_home;
    fs::path expected;  // relative to the temporary folder
  };
  const Case cases[] = {
      {"service", "service", false, "Library/Logs/Zandorix/service"},
      {"empty kind: the per-user folder itself", "", false, "Library/Logs/Zandorix"},
      {"nested kind", "a/b", false, "Library/Logs/Zandorix/a/b"},
      {"no home: the kind under the working directory", "kind", true, "kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = run_in_child([&] {
      prepare_child(nullptr);
      // Clearing HOME alone would not do, as the user database could still supply a home; this one
      // answers with an empty string.
      struct NoHome final : macsys::UserDb {
        std::uint32_t real_uid() const override { return 4242; }
        std::uint32_t effective_uid() const override { return 4242; }
        macsys::Result<std::string> home_of(std::uint32_t) const override { return ""; }
        macsys::Result<std::string> name_of(std::uint32_t) const override {
          return macsys::no_such_user();
        }
      } no_home;
      if (c.no_home) {
        peer::ScopedHome::set(std::nullopt);
        // Only a pointer is handed over, so no_home has to outlive the set-up; it lives until the
        // child's body returns.
        macsys::set_user_db(&no_home);
        // The expected folder is relative, so the working directory is moved into the temporary
        // one. This affects the child only.
        if (chdir(home_.path().c_str()) != 0) return 3;
      }
      if (!qem_common::setup_logging(false, c.kind)) return 1;
      ZLOG_INFO("service", "here");
      return 0;
    });
    ASSERT_EQ(rc, 0);
    // No clean-up is needed between cases, since each kind leads to a folder of its own and so to
    // its own current file.
    EXPECT_EQ(
        messages_of(read_file(home_.path() / c.expected / (std::string(kStem) + "_rCURRENT.log"))),
        std::vector<std::string>{"INFO here"});
  }
}

TEST_F(SetupLoggingTest, UnusableFolderMeansNoLogger) {
  // HOME is a file: the log folder cannot be made beneath it.
  write_file(home_.path() / "plain-file", "x");
  int rc = run_in_child([&] {
    peer::ScopedHome::set((home_.path() / "plain-file").string());
    if (qem_common::setup_logging(false, "service")) return 1;
    // Logging without a logger has to be harmless: a crash here would show in the child's exit
    // status.
    ZLOG_ERROR("service", "goes nowhere");
    if (qem_common::log::level_enabled(qem_common::log::Level::Error)) return 2;
    // The once flag is spent: no second chance either.
    peer::ScopedHome::set(home_.path().string());
    if (qem_common::setup_logging(false, "service")) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // HOME was usable again for the last call, so a missing Library shows that this call did not
  // even create folders.
  EXPECT_FALSE(fs::exists(home_.path() / "Library"));
}

TEST_F(SetupLoggingTest, LeftoverFileOfAnEarlierRunIsRotatedAway) {
  // Both runs use the same home and nothing is removed between them; the second has to meet the
  // first one's file.
  for (const char* run : {"first run", "second run"}) {
    int rc = run_in_child([&] {
      prepare_child(nullptr);
      if (!qem_common::setup_logging(false, "service")) return 1;
      ZLOG_INFO("service", "{}", run);
      return 0;
    });
    ASSERT_EQ(rc, 0);
  }
  auto names = names_in(log_folder());
  ASSERT_EQ(names.size(), 2u);
  const std::regex rotated(std::string(kStem) + R"(_r\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)");
  // The rotated file sorts first because a digit comes before the 'C' of "_rCURRENT".
  EXPECT_TRUE(std::regex_match(names[0], rotated)) << names[0];
  EXPECT_EQ(messages_of(read_file(log_folder() / names[0])),
            std::vector<std::string>{"INFO first run"});
  EXPECT_EQ(messages_of(read_file(current_file())), std::vector<std::string>{"INFO second run"});
}

TEST_F(SetupLoggingTest, CaptureSeesEverythingBesideTheFilter) {
  int rc = run_in_child([&] {
    using qem_common::log::Level;
    prepare_child("error");
    if (!qem_common::setup_logging(false, "service")) return 1;
    {
      // While the capture lives it receives even Trace, although the filter stands at Error.
      qem_common::log::Capture capture;
      ZLOG_TRACE("any", "trace for the capture");
      ZLOG_ERROR("any", "error for both");
      if (!capture.contains("trace for the capture") || !capture.contains("error for both")) {
        return 2;
      }
    }
    // With the capture gone, the enabled levels must fall back to those of the filter: Warn off,
    // Error on.
    if (qem_common::log::level_enabled(Level::Warn)) return 3;
    if (!qem_common::log::level_enabled(Level::Error)) return 4;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(messages_of(read_file(current_file())),
            std::vector<std::string>{"ERROR error for both"});
}

TEST_F(SetupLoggingTest, AsynchronousLinesFromManyThreadsAllArrive) {
  constexpr int kThreads = 4, kLines = 500;
  const std::string long_text(100'000, 'x');
  int rc = run_in_child([&] {
    prepare_child(nullptr);
    auto handle = qem_common::setup_logging(true, "service");
    if (!handle) return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop goes on changing it; the long text can be a
      // reference, as the threads are joined before it goes away.
      threads.emplace_back([t, &long_text] {
        for (int i = 0; i < kLines; ++i) ZLOG_INFO("service", "t{} n{}", t, i);
        ZLOG_INFO("service", "{}", long_text);
      });
    }
    for (auto& th : threads) th.join();
    // Lines may still be queued when the threads have finished, so they are flushed before the
    // child ends.
    handle->flush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  auto messages = messages_of(read_file(current_file()));
  // Each thread writes 500 numbered lines and one long one, so 4 * 501 = 2004 in all.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * (kLines + 1)));
  std::map<int, int> next;  // lines of one thread keep their order
  int long_ones = 0;
  for (const auto& m : messages) {
    int t = 0, n = 0;
    if (m == "INFO " + long_text) {
      ++long_ones;
    } else if (std::sscanf(m.c_str(), "INFO t%d n%d", &t, &n) == 2) {
      // next[t] starts at 0 and counts the lines seen from thread t, so a lost, doubled or swapped
      // line shows up here. Lines of different threads may interleave freely.
      EXPECT_EQ(n, next[t]++) << m;
    } else {
      ADD_FAILURE() << "unexpected: " << m.substr(0, 80);
    }
  }
  EXPECT_EQ(long_ones, kThreads);
}

}  // namespace
