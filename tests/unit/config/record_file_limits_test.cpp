// The record files against hostile or broken content: what is too large to read
// back is never stored, an unreadable file is moved aside rather than blocking
// every later store, deep nesting is bad data (no crash), a FIFO never blocks,
// stale temporary files are cleaned up, and a store does not parse the file again
// while nobody else has replaced it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;
using qem_common::log::Capture;
namespace fs = std::filesystem;

class RecordFileLimitsTest : public ConfigFixture {
 public:  // also for the lambdas of case tables
  std::string load_failure(std::string_view error) const {
    return "Failed to load config '" + record_path("2").string() + "': " + std::string(error);
  }
  fs::path aside() const { return record_path("2").string() + ".bad"; }

  // Runs `f` on its own thread; false when it has not returned after 10 s (a
  // reader blocked on a FIFO), in which case `unblock` is run so that it can end.
  static bool returns_soon(const std::function<void()>& f, const std::function<void()>& unblock) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    unblock();
    done.wait();
    return false;
  }

  // Opens the write side of a FIFO at `path` for a moment, so a blocked reader
  // sees the end of the file.
  static void release_fifo(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
};

// A Config2 whose file text is exactly `bytes` long.
Config2 record_of_text_size(std::size_t bytes) {
  Config2 r;
  r.options["big"] = "";
  const std::size_t empty = write_pretty_toml(r.to_toml())->size();
  r.options["big"] = std::string(bytes - empty, 'x');
  return r;
}

TEST_F(RecordFileLimitsTest, RecordOverTheReadLimit_IsNotStoredAndThePreviousFileStays) {
  ASSERT_TRUE(Config2::set_option("kept", "Y"));
  const std::string before = read_record("2");

  // The largest text the reader takes is also the largest written.
  const Config2 fits = record_of_text_size(kMaxRecordFileBytes);
  ASSERT_EQ(write_pretty_toml(fits.to_toml())->size(), kMaxRecordFileBytes);
  ASSERT_TRUE(Config2::store(fits));
  EXPECT_EQ(Config2::load(), fits);
  ASSERT_TRUE(Config2::store(Config2::get()));
  EXPECT_EQ(read_record("2"), before);

  Capture capture;
  Config2 too_big = record_of_text_size(kMaxRecordFileBytes + 1);
  too_big.options["kept"] = "N";
  EXPECT_TRUE(Config2::set(too_big));  // the record changed in memory
  EXPECT_EQ(read_record("2"), before);
  EXPECT_EQ(capture.count("Failed to store 2 config: Failed to serialize configuration data into TOML"),
            1u);
  // The next process still finds the previous record.
  EXPECT_EQ(Config2::load().options, (OptionMap{{"kept", "Y"}}));
  EXPECT_FALSE(capture.contains("Failed to load config"));
  EXPECT_FALSE(Config2::set_option("other", "Y"));  // still too big, still reported
  EXPECT_EQ(read_record("2"), before);
}

struct UnreadableCase {
  const char* name;
  std::function<void(RecordFileLimitsTest&)> arrange;
  const char* load_error;
  std::function<void(RecordFileLimitsTest&)> check_aside;
};

TEST_F(RecordFileLimitsTest, UnreadableFile_IsMovedAsideAndTheNextStoreReplacesIt) {
  const std::string big(kMaxRecordFileBytes + 1, '#');
  const UnreadableCase cases[] = {
      {"larger than the read limit",
       [&](RecordFileLimitsTest& t) { t.write_record("2", big); },
       "Failed to read configuration file",
       [&](RecordFileLimitsTest& t) { EXPECT_EQ(config_test::read_file(t.aside()), big); }},
      {"link to a folder",
       [](RecordFileLimitsTest& t) {
         fs::create_directories(t.home() / "elsewhere");
         config_test::write_file(t.home() / "elsewhere/keep", "x");
         fs::create_symlink(t.home() / "elsewhere", t.record_path("2"));
       },
       "Failed to load configuration file",
       [](RecordFileLimitsTest& t) {
         EXPECT_TRUE(fs::is_symlink(t.aside()));
         EXPECT_EQ(config_test::read_file(t.home() / "elsewhere/keep"), "x");
       }},
      {"link loop",
       [](RecordFileLimitsTest& t) { fs::create_symlink(t.record_path("2"), t.record_path("2")); },
       "Failed to load configuration file",
       [](RecordFileLimitsTest& t) { EXPECT_TRUE(fs::is_symlink(t.aside())); }},
      {"folder",
       [](RecordFileLimitsTest& t) {
         fs::create_directories(t.record_path("2"));
         config_test::write_file(t.record_path("2") / "keep", "x");
       },
       "Failed to load configuration file",
       [](RecordFileLimitsTest& t) {
         EXPECT_EQ(config_test::read_file(t.aside() / "keep"), "x");
       }},
      {"FIFO",
       [](RecordFileLimitsTest& t) { ASSERT_EQ(::mkfifo(t.record_path("2").c_str(), 0600), 0); },
       "Failed to load configuration file",
       [](RecordFileLimitsTest& t) {
         struct stat st;
         ASSERT_EQ(::lstat(t.aside().c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qem_common::config::test_hooks::reset_config_state();
    fs::remove_all(config_dir());
    fs::remove_all(home() / "elsewhere");
    fs::create_directories(config_dir());
    c.arrange(*this);
    Capture capture;
    // First use loads the file; it neither blocks nor takes the unreadable file.
    Config2 loaded;
    ASSERT_TRUE(returns_soon([&] { loaded = Config2::get(); },
                             [&] { release_fifo(record_path("2")); }));
    EXPECT_EQ(loaded, Config2{});
    EXPECT_EQ(capture.count(load_failure(c.load_error)), 1u);

    EXPECT_TRUE(Config2::set_option("k", "v"));
    struct stat st;
    ASSERT_EQ(::lstat(record_path("2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Config2::load().options, (OptionMap{{"k", "v"}}));
    c.check_aside(*this);
    // And the one after that is an ordinary store.
    EXPECT_TRUE(Config2::set_option("k", "w"));
    EXPECT_EQ(Config2::load().options, (OptionMap{{"k", "w"}}));
  }
}

TEST_F(RecordFileLimitsTest, LinkAtTheRecordPath_IsNeverFollowedByAStore) {
  fs::create_directories(config_dir());
  const fs::path victim = home() / "victim.toml";
  config_test::write_file(victim, "victim");
  fs::create_symlink(victim, record_path("_local"));
  ConfigLocal r;
  r.remote_id = "123";
  ASSERT_TRUE(store_record_file("_local", r).has_value());
  EXPECT_EQ(config_test::read_file(victim), "victim");
  EXPECT_FALSE(fs::is_symlink(record_path("_local")));
  EXPECT_EQ(ConfigLocal::load(), r);
  EXPECT_TRUE(fs::is_symlink(record_path("_local").string() + ".bad"));
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(RecordFileLimitsTest, DeepNesting_IsBadDataAndGivesTheDefaults) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"dotted key of 20,000 segments", "x" + repeated(".a", 20'000) + " = 1\n"},
      {"table header of 20,000 segments", "[x" + repeated(".a", 20'000) + "]\n"},
      {"header and key of 10,000 each",
       "[x" + repeated(".a", 10'000) + "]\ny" + repeated(".b", 10'000) + " = 1\n"},
      {"array of arrays 100,000 deep",
       "x = " + repeated("[", 100'000) + repeated("]", 100'000) + "\n"},
      {"inline tables 50,000 deep", "x = " + repeated("{a=", 50'000) + "1" + repeated("}", 50'000)},
      {"400 KB of dotted keys", "x" + repeated(".a", 200'000) + " = 1\n"},
      {"one level over the limit", "x" + repeated(".a", kMaxTomlDepth) + " = 1\nserial = 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_record("2", c.text);
    Capture capture;
    EXPECT_EQ(Config2::load(), Config2{});
    EXPECT_EQ(capture.count(load_failure("Bad TOML data")), 1u);
  }
  // At the limit the file is read as usual (the unknown key is ignored).
  write_record("2", "x" + repeated(".a", kMaxTomlDepth - 1) + " = 1\nserial = 5\n");
  EXPECT_EQ(Config2::load().serial, 5);
}

TEST(TomlDepthScanTest, CountsTheLevelsOfKeysHeadersArraysAndInlineTables) {
  const struct {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"", 0},
      {"a = 1", 1},
      {"a.b.c = 1", 3},
      {"a . b = 1", 2},
      {"[a.b]\nc.d = 1", 4},
      {"[a]\n[b]\nc = 1", 2},
      {"[[a]]\nb = 1", 3},
      {"[[a.b]]", 3},
      {"x = [[1], 2]", 3},
      {"x = [\n  [1,\n   [2]],\n]", 4},
      {"x = {a = {b = 1}}", 3},
      {"x = {a.b = [1]}", 4},
      {"x = [{a.b = 1}]", 4},
      {"\"a.b.c\" = 1", 1},
      {"'a.b'.c = 1", 2},
      {"x = 'a.b.c[[[{{{'  # .[[[{{{", 1},
      {"x = \"a.b\\\".c[[[\"", 1},
      {"x = \"\"\"\n[a.b.c]\nd.e = 1\n\"\"\"", 1},
      {"x = '''\n[a.b.c]\n'''\ny.z = 1", 2},
      {"x = 1.5e3\ny = 1979-05-27T07:32:00.999Z\nz = [1.5, 2.5, 3.5]", 2},
      {"# [a.b.c.d]\nx = 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(toml_depth_exceeds(c.text, c.depth));
    if (c.depth > 0) {
      EXPECT_TRUE(toml_depth_exceeds(c.text, c.depth - 1));
    }
  }
}

TEST_F(RecordFileLimitsTest, StaleTemporaryFiles_AreRemovedBeforeTheFirstStore) {
  fs::create_directories(config_dir());
  // A pid that is surely gone: a child that has been waited for.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::string self = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());
  const auto temp = [&](const std::string& pid, const char* rest) {
    return config_dir() / ("Zandorix2." + pid + rest);
  };
  const fs::path stale_dead = temp(dead, "_ThreadId(3)_1700000000123456789");
  const fs::path stale_self = temp(self, "_ThreadId(1)_1");
  const fs::path live_writer = temp(live, "_ThreadId(2)_99");
  const fs::path folder = temp(dead, "_ThreadId(4)_5");
  const fs::path link = temp(dead, "_ThreadId(5)_6");
  const fs::path other_record = config_dir() / ("Zandorix_local." + dead + "_ThreadId(1)_7");
  const fs::path not_a_temporary = config_dir() / ("Zandorix2." + dead + "_ThreadId(x)_7");
  for (const auto& p : {stale_dead, stale_self, live_writer, other_record, not_a_temporary}) {
    config_test::write_file(p, "partial");
  }
  fs::create_directories(folder);
  fs::create_symlink(home() / "nowhere", link);
  const bool as_root = ::geteuid() == 0;
  const fs::path foreign = temp(dead, "_ThreadId(6)_8");
  if (as_root) {
    // Someone else's file is not ours to remove.
    config_test::write_file(foreign, "partial");
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  }

  ASSERT_TRUE(Config2::set_option("k", "v"));
  EXPECT_FALSE(fs::exists(stale_dead));
  EXPECT_FALSE(fs::exists(stale_self));
  EXPECT_TRUE(fs::exists(live_writer));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(other_record));
  EXPECT_TRUE(fs::exists(not_a_temporary));
  if (as_root) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  // Only before the first store: a later one leaves new leftovers alone.
  config_test::write_file(stale_dead, "partial");
  ASSERT_TRUE(Config2::set_option("k", "w"));
  EXPECT_TRUE(fs::exists(stale_dead));
}

TEST_F(RecordFileLimitsTest, Store_DoesNotParseTheFileAgainWhileNobodyReplacedIt) {
  Config2::set_unlock_pin("2468");
  ASSERT_TRUE(Config2::set_option("k", "v"));
  const std::string stored = read_record("2");
  // The same file, overwritten in place with bytes of the same length and its
  // time put back: a store that parsed the file again would find it broken.
  struct stat before;
  ASSERT_EQ(::stat(record_path("2").c_str(), &before), 0);
  {
    const int fd = ::open(record_path("2").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string garbage(stored.size(), '=');
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, record_path("2").c_str(), times, 0), 0);
  }
  {
    Capture capture;
    ASSERT_TRUE(Config2::set_option("k", "w"));
    EXPECT_FALSE(capture.contains("Failed to load config"));
  }
  const Config2 now = Config2::load();
  EXPECT_EQ(now.options, (OptionMap{{"k", "w"}}));
  // The sealed PIN of the file it wrote is kept: an unchanged PIN, an unchanged text.
  EXPECT_NE(now.unlock_pin, "2468");
  const std::string sealed_pin = now.unlock_pin.str();

  // Another writer replaces the file, with the same PIN sealed anew: the next store
  // reads what that writer left and keeps its text.
  Config2 theirs = now;
  theirs.options = {{"theirs", "Y"}};
  auto resealed = qem_common::password_security::encrypt_str("2468", 128);
  ASSERT_TRUE(resealed.has_value());
  ASSERT_NE(*resealed, sealed_pin);
  theirs.unlock_pin = *resealed;
  ASSERT_TRUE(store_record_file("2", theirs).has_value());
  ASSERT_TRUE(Config2::set_option("k", "x"));
  EXPECT_EQ(Config2::load().unlock_pin, *resealed);
  EXPECT_EQ(Config2::get_unlock_pin(), "2468");
}

}  // namespace
