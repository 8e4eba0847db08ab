// The record files: the load rule with each record's tolerance, and the atomic
// store with its failures, its file mode and the copy kept of an unusable file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;
using qem_common::log::Capture;

// Starts from a default record and lets `edit` change it, so a row of a case table names just the
// fields that should differ. Rows compare whole records, so a field left out of the lambda is
// expected to hold its default.
Config2 config2_with(const std::function<void(Config2&)>& edit) {
  Config2 r;
  edit(r);
  return r;
}

ConfigLocal local_with(const std::function<void(ConfigLocal&)>& edit) {
  ConfigLocal r;
  edit(r);
  return r;
}

class RecordFileTest : public ConfigFixture {
 protected:
  // Has to match the logged message word for word, path included. The path comes from the
  // fixture's record_path(), so the text can only be built inside a test and not as a constant.
  std::string load_failure(std::string_view suffix, std::string_view error) const {
    return "Failed to load config '" + record_path(suffix).string() + "': " + std::string(error);
  }
};

// Paired with good_record(): the same four values once as file text and once as a record. Change
// both together, or the rows that expect one from the other fail.
constexpr const char* kGood =
    "rendezvous_server = 'rs.example.com'\nnat_type = 1\nserial = 7\n"
    "[options]\nallow-x = 'Y'\n";

Config2 good_record() {
  return config2_with([](Config2& r) {
    r.rendezvous_server = "rs.example.com";
    r.nat_type = 1;
    r.serial = 7;
    r.options = {{"allow-x", "Y"}};
  });
}

struct Config2Case {
  const char* name;
  // An absent value and an empty string are different inputs: the first leaves no file on disk,
  // the second writes one of zero bytes. Both are expected to give the defaults without a log
  // entry.
  std::optional<std::string> file;  // nothing: no file at all
  Config2 expected;
  const char* error;  // text of the logged load failure, or nullptr for none
};

// Two levels of tolerance are pinned here. A field of the wrong type falls back to its default in
// silence while its neighbours are still read. Bad syntax, bad encoding or a scalar `socks`
// rejects the whole file, so even a valid `serial = 9` beside it is lost and one failure is
// logged.
TEST_F(RecordFileTest, Config2Reader_ToleratesMisfitsFieldByField) {
  const Config2Case cases[] = {
      {"missing file", std::nullopt, Config2{}, nullptr},
      {"empty file", "", Config2{}, nullptr},
      {"whole record", kGood, good_record(), nullptr},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + kGood, good_record(), nullptr},
      {"two byte-order marks", std::string("\xEF\xBB\xBF\xEF\xBB\xBF") + kGood, Config2{},
       "Bad TOML data"},
      {"mark after the start", std::string("nat_type = 1\n\xEF\xBB\xBF") + "serial = 2\n",
       Config2{}, "Bad TOML data"},
      {"not UTF-8", "rendezvous_server = '\xFF'\n", Config2{}, "Failed to read configuration file"},
      {"duplicate key", "nat_type = 1\nnat_type = 2\n", Config2{}, "Bad TOML data"},
      {"duplicate table", "[options]\n[options]\n", Config2{}, "Bad TOML data"},
      {"syntax error", "serial = = 3\n", Config2{}, "Bad TOML data"},
      // A table header that opens with anything but a key (each a fuzzing finding).
      {"header then line feed", "[\n", Config2{}, "Bad TOML data"},
      {"header then dot", "[.", Config2{}, "Bad TOML data"},
      {"header then equals", "[=", Config2{}, "Bad TOML data"},
      {"header then comma", "[,", Config2{}, "Bad TOML data"},
      {"header then parenthesis", "[)", Config2{}, "Bad TOML data"},
      {"header then brace", "[}[", Config2{}, "Bad TOML data"},
      {"array header then control", "[[\x14", Config2{}, "Bad TOML data"},
      {"header then asterisk", "[*&\"", Config2{}, "Bad TOML data"},
      {"brace in an array", "serial = [1,}\n", Config2{}, "Bad TOML data"},
      {"date, separator, no time", "serial = 1979-05-27t:00\n", Config2{}, "Bad TOML data"},
      {"date, space, one digit", "serial = 1979-05-27 1\n", Config2{}, "Bad TOML data"},
      {"nat_type string, options number",
       "rendezvous_server = 'r.s'\nnat_type = 'one'\nserial = 5\noptions = 5\n",
       config2_with([](Config2& r) {
         // The good fields stand before and after the bad `nat_type`, which shows that reading
         // goes on past a misfit. The numeric `options` likewise leaves an empty map and not an
         // error.
         r.rendezvous_server = "r.s";
         r.serial = 5;
       }),
       nullptr},
      {"integers out of range and float", "nat_type = 2147483648\nserial = -2147483649\n",
       Config2{}, nullptr},
      {"integer range edges", "nat_type = 2147483647\nserial = -2147483648\n",
       config2_with([](Config2& r) {
         r.nat_type = 2147483647;
         // Written as a subtraction because 2147483648 does not fit an int, so `-2147483648` would
         // negate a literal of a wider type. The rows before and after the edge differ by one:
         // 2147483647 is kept, 2147483648 falls back to the default.
         r.serial = -2147483647 - 1;
       }),
       nullptr},
      {"float nat_type", "nat_type = 1.0\nserial = 2\n",
       config2_with([](Config2& r) { r.serial = 2; }), nullptr},
      {"texts that are not strings",
       "rendezvous_server = 5\nunlock_pin = true\ntrusted_devices = [1]\nserial = 9\n",
       config2_with([](Config2& r) { r.serial = 9; }), nullptr},
      {"one option not a string", "[options]\na = 'x'\nb = 1\n", Config2{}, nullptr},
      {"socks number rejects the file", "serial = 9\nsocks = 5\n", Config2{}, "Bad TOML data"},
      {"socks string rejects the file", "serial = 9\nsocks = 'x'\n", Config2{}, "Bad TOML data"},
      {"socks boolean rejects the file", "serial = 9\nsocks = true\n", Config2{}, "Bad TOML data"},
      {"socks float rejects the file", "serial = 9\nsocks = 1.5\n", Config2{}, "Bad TOML data"},
      {"socks array means no proxy", "serial = 9\nsocks = []\n",
       config2_with([](Config2& r) { r.serial = 9; }), nullptr},
      {"empty socks table", "[socks]\n", config2_with([](Config2& r) { r.socks = Socks5Server(); }),
       nullptr},
      {"socks field of the wrong type",
       "[socks]\nproxy = 'socks5://h:1'\nusername = 5\npassword = ''\nextra = 'x'\n",
       config2_with([](Config2& r) { r.socks = Socks5Server("socks5://h:1", "", ""); }), nullptr},
      {"unknown keys", "foo = 1\nserial = 4\n[bar]\nx = 1\n",
       config2_with([](Config2& r) { r.serial = 4; }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without text must find no file, so whatever the previous row wrote is deleted first.
    // Removing a path that does not exist is not an error, which covers the first pass.
    std::filesystem::remove(record_path("2"));
    if (c.file) write_record("2", *c.file);
    Capture capture;
    EXPECT_EQ(Config2::load(), c.expected);
    if (c.error) {
      EXPECT_EQ(capture.count(load_failure("2", c.error)), 1u);
    } else {
      // Stricter than checking for a load failure: a tolerated misfit may not log anything at all.
      // The streamed front() is evaluated only when the expectation fails, and then the list has
      // at least one entry.
      EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
    }
  }
}

struct LocalCase {
  const char* name;
  std::string file;
  ConfigLocal expected;
  // A flag is enough here because the one failure these rows expect is "Bad TOML data".
  bool logged;
};

// Lists and maps are taken whole or not at all. A `size` of three numbers, or one with a single
// value out of range, gives the default for all four, and `fav = ['a', 1]` does not keep 'a'.
TEST_F(RecordFileTest, ConfigLocalReader_ToleratesMisfitsFieldByField) {
  const LocalCase cases[] = {
      {"whole record",
       "remote_id = '123'\nkb_layout_type = 'iso'\nsize = [1, -2, 3, 4]\nfav = ['a', 'b']\n"
       "[options]\nlang = ''\n[ui_flutter]\nk = 'v'\n",
       local_with([](ConfigLocal& r) {
         r.remote_id = "123";
         r.kb_layout_type = "iso";
         r.size = {1, -2, 3, 4};
         r.fav = {"a", "b"};
         r.options = {{"lang", ""}};
         r.ui_flutter = {{"k", "v"}};
       }),
       false},
      {"size of three", "size = [1, 2, 3]\nremote_id = 'x'\n",
       local_with([](ConfigLocal& r) { r.remote_id = "x"; }), false},
      {"size out of range", "size = [1, 2, 3, 2147483648]\n", ConfigLocal{}, false},
      {"size of strings", "size = ['1', '2', '3', '4']\n", ConfigLocal{}, false},
      {"fav with a number", "fav = ['a', 1]\nkb_layout_type = 'ansi'\n",
       local_with([](ConfigLocal& r) { r.kb_layout_type = "ansi"; }), false},
      {"option not a string", "[options]\na = 'x'\nb = true\n[ui_flutter]\nk = 'v'\n",
       local_with([](ConfigLocal& r) {
         // The valid `a = 'x'` is dropped along with the boolean `b`, since one bad value discards
         // its map. The damage stops at that table, so `ui_flutter` is still read.
         r.ui_flutter = {{"k", "v"}};
       }),
       false},
      {"remote_id number", "remote_id = 5\n", ConfigLocal{}, false},
      {"not TOML", "remote_id = 'x\n", ConfigLocal{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_record("_local", c.file);
    Capture capture;
    EXPECT_EQ(ConfigLocal::load(), c.expected);
    EXPECT_EQ(capture.count(load_failure("_local", "Bad TOML data")), c.logged ? 1u : 0u);
  }
}

TEST_F(RecordFileTest, Store_CreatesDirectoriesWritesMode0600AndLeavesNoTemporaryFile) {
  // With the mask cleared, the mode seen below is the one the store asked for. Under a mask of
  // 077, a file created with 0666 would also end up as 0600 and the test would pass for the wrong
  // reason.
  const mode_t old_mask = ::umask(0);
  ASSERT_FALSE(std::filesystem::exists(home() / "Library"));
  Config2 r = good_record();
  // The result is kept and checked later, so that the process-wide mask is restored before a
  // failing ASSERT can leave the test.
  auto stored = store_record_file("2", r);
  ::umask(old_mask);
  ASSERT_TRUE(stored.has_value());
  struct stat st;
  ASSERT_EQ(::stat(record_path("2").c_str(), &st), 0);
  // 07777 strips the file type but keeps the set-id and sticky bits, so an unwanted one of those
  // fails the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(config_dir_entries(), std::vector<std::string>{"Zandorix2.toml"});
  EXPECT_EQ(Config2::load(), r);
}

TEST_F(RecordFileTest, Store_FailuresAreLoggedReturnedAndLeaveTheFile) {
  struct Case {
    const char* name;
    std::function<void(RecordFileTest&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no home directory", [](RecordFileTest& t) { t.remove_home(); },
       "Bad configuration directory:  is a root or prefix"},
      {"directory cannot be made",
       [](RecordFileTest& t) {
         std::filesystem::create_directories(t.home() / "Library");
         // A regular file stands where a parent directory is needed, so creating the directories
         // has to fail.
         config_test::write_file(t.home() / "Library/Preferences", "a file");
       },
       "Failed to create directory"},
      {"folder at the path that cannot be moved aside",
       [](RecordFileTest& t) {
         std::filesystem::create_directories(t.record_path("_local"));
         config_test::write_file(t.record_path("_local") / "keep", "x");
         const std::filesystem::path aside = t.record_path("_local").string() + ".bad";
         std::filesystem::create_directories(aside);
         // The folder must not be empty: a rename may replace an empty directory, and then moving
         // the record path aside would succeed.
         config_test::write_file(aside / "keep", "x");
       },
       "Failed to write configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    Capture capture;
    auto r = store_record_file("_local", ConfigLocal{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(capture.count("Failed to store _local config: " + c.error), 1u);
    // The rows that fail before the directory exists have nothing to list.
    if (std::filesystem::is_directory(config_dir())) {
      // Nothing but what was there before: the temporary file is gone.
      for (const auto& name : config_dir_entries()) {
        EXPECT_TRUE(name == "Zandorix_local.toml" || name == "Zandorix_local.toml.bad") << name;
      }
    }
    // Undoes each arrangement for the next row. The first row takes the home away, so both places
    // that supply it are set again; otherwise later rows would stop at the bad directory error and
    // not reach their own.
    std::filesystem::remove_all(home() / "Library");
    user_db_.home = home().string();
    peer::ScopedHome::set(home().string());
  }
}

TEST_F(RecordFileTest, Store_EmptySuffixNamesTheRecordWithTwoSpaces) {
  // Without a home the store must fail, which brings out the message. The empty suffix then leaves
  // the spaces on either side of it next to each other.
  remove_home();
  Capture capture;
  EXPECT_FALSE(store_record_file("", ConfigLocal{}).has_value());
  EXPECT_TRUE(capture.contains("Failed to store  config: Bad configuration directory: "));
  EXPECT_EQ(ConfigLocal::load(), ConfigLocal{});  // the empty path reads as missing
}

TEST_F(RecordFileTest, Store_TextWithoutATomlFormFailsAndKeepsTheFile) {
  write_record("2", kGood);
  Capture capture;
  // 0xC3 opens a two-byte UTF-8 sequence, but '(' is not a continuation byte, so the value is not
  // valid text. The failure comes while serializing, before the file is touched, hence the
  // unchanged bytes below.
  EXPECT_FALSE(Config2::set_option("bad", "\xC3("));
  EXPECT_EQ(read_record("2"), kGood);
  EXPECT_TRUE(capture.contains(
      "Failed to store 2 config: Failed to serialize configuration data into TOML"));
}

TEST_F(RecordFileTest, UnusableFile_IsCopiedAsideBeforeTheFirstStoreReplacesIt) {
  const std::string bad1 = "serial = = 1\n";
  const std::string bad2 = "not \xFF utf-8\n";
  write_record("2", bad1);
  {
    Capture capture;
    EXPECT_TRUE(Config2::set_option("k", "v"));
    const std::string copy = record_path("2").string() + ".bad";
    EXPECT_TRUE(capture.contains("Kept a copy of the unreadable configuration file '" +
                                 record_path("2").string() + "' as '" + copy + "'"));
    EXPECT_EQ(config_test::read_file(copy), bad1);
  }
  EXPECT_EQ(Config2::load().options, (OptionMap{{"k", "v"}}));
  // Later stores of a good file leave the copy alone.
  EXPECT_TRUE(Config2::set_option("k", "w"));
  // Had the second store made a copy too, this would hold the text with k = v and the user's
  // original content would be gone.
  EXPECT_EQ(config_test::read_file(record_path("2").string() + ".bad"), bad1);
  // A newer unusable file replaces the older copy, byte for byte.
  write_record("2", bad2);
  Config2::init_global();
  EXPECT_TRUE(Config2::set_option("k", "x"));
  EXPECT_EQ(config_test::read_file(record_path("2").string() + ".bad"), bad2);
  // A misfit that rejects the file counts as unusable too.
  write_record("2", "socks = 5\n");
  Config2::init_global();
  EXPECT_TRUE(Config2::set_option("k", "y"));
  // `socks = 5` is well-formed TOML, so what decides on a copy is whether the reader accepts the
  // record, not whether the syntax parses.
  EXPECT_EQ(config_test::read_file(record_path("2").string() + ".bad"), "socks = 5\n");
}

TEST_F(RecordFileTest, UnusableFileThatCannotBeCopiedAside_IsNotReplaced) {
  const std::string bad = "serial = = 1\n";
  write_record("2", bad);
  // A non-empty folder where the copy goes makes its rename fail.
  const auto copy = std::filesystem::path(record_path("2").string() + ".bad");
  std::filesystem::create_directories(copy);
  config_test::write_file(copy / "keep", "x");
  {
    Capture capture;
    // The store gives up rather than overwrite the only copy of content it could not read. Two
    // messages follow, one for the failed copy and one for the store that was abandoned because of
    // it.
    EXPECT_FALSE(Config2::set_option("k", "v"));
    EXPECT_EQ(read_record("2"), bad);
    EXPECT_EQ(capture.count("Failed to keep a copy of the unreadable configuration file '" +
                            record_path("2").string() + "': Failed to write configuration file"),
              1u);
    // The count above has already shown that one such message exists, so this loop cannot pass by
    // finding nothing.
    for (const auto& record : capture.records()) {
      if (record.message.starts_with("Failed to keep a copy")) {
        EXPECT_EQ(record.level, qem_common::log::Level::Error);
      }
    }
    EXPECT_EQ(capture.count("Failed to store 2 config: Failed to write configuration file"), 1u);
  }
  // Once the copy can be made, the next store keeps it first.
  std::filesystem::remove_all(copy);
  EXPECT_TRUE(Config2::set_option("k", "w"));
  EXPECT_EQ(config_test::read_file(copy), bad);
  // The same key is set in both attempts, so the result is the same whether or not the unsaved "v"
  // stayed in memory.
  EXPECT_EQ(Config2::load().options, (OptionMap{{"k", "w"}}));
}

// All 160 stores come from one process, so a temporary name built from the process id alone would
// collide. A clash could show up as a failed store, a mixed file or a leftover.
TEST_F(RecordFileTest, ConcurrentWriters_NeverShareATemporaryFile) {
  constexpr int kThreads = 4;
  constexpr int kStores = 40;
  std::vector<std::string> texts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      ConfigLocal r;
      r.remote_id = "writer-" + std::to_string(t);
      for (int n = 0; n < kStores; ++n) {
        // Numbers each writer's stores from 0 to 39, which lets the check after the join tell a
        // final store from an earlier one.
        r.size[0] = n;
        EXPECT_TRUE(store_record_file("_local", r).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  ConfigLocal last = ConfigLocal::load();
  EXPECT_TRUE(last.remote_id.starts_with("writer-"));
  // Which writer wins is open, but the last replacement of all must be the last one of its own
  // thread. So the value is 39 whatever the interleaving, and a smaller one would mean that an
  // older text replaced a newer one.
  EXPECT_EQ(last.size[0], kStores - 1);
  // The exact list also rules out a ".bad" copy, which would mean that a writer had found the
  // record unusable in the middle of the run.
  EXPECT_EQ(config_dir_entries(), std::vector<std::string>{"Zandorix_local.toml"});
}

}  // namespace
