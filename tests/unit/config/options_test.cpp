// Option layers: look-up through override, user and default maps, and the rules
// that decide what a setter stores, for Config2 and for the local record.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;

class OptionsTest : public ConfigFixture {
 protected:
  // Starts from a user layer of `options` in the file and the two maps given.
  void start(const OptionMap& options, const OptionMap& overrides, const OptionMap& defaults) {
    // The user layer goes through the file: store_record_file writes it without touching the
    // record in memory, and init_global then loads it. The two maps are replaced whole, so nothing
    // from an earlier case of a table survives.
    Config2 r;
    r.options = options;
    ASSERT_TRUE(store_record_file("2", r).has_value());
    Config2::init_global();
    OVERRIDE_SETTINGS().replace(overrides);
    DEFAULT_SETTINGS().replace(defaults);
  }
  void start_local(const OptionMap& options, const OptionMap& overrides,
                   const OptionMap& defaults) {
    ConfigLocal r;
    r.options = options;
    ASSERT_TRUE(store_record_file("_local", r).has_value());
    // Drops the local record held in memory, so the next use reads the file just written. The maps
    // are filled after the reset, so that it cannot undo them.
    test_hooks::reset_config_state();
    OVERRIDE_LOCAL_SETTINGS().replace(overrides);
    DEFAULT_LOCAL_SETTINGS().replace(defaults);
  }
};

// One call of a setter: the three layers before it, the key and value passed, then the user layer
// and the looked-up value expected after it. `stored` says whether the file must have been
// replaced.
struct SetCase {
  const char* name;
  OptionMap overrides, defaults, user;
  std::string key, value;
  OptionMap user_after;
  std::string read_after;
  bool stored;
};

// The table pairs cases that differ in one point. With override O and a user value U, setting X
// erases U, which is a change and is stored; without U there is nothing to erase and the file
// stays. In both the look-up gives O. The default D works alike: setting D never adds an entry,
// but removes one that is there. A key missing from `user_after` must be gone, not empty.
const SetCase kSetOptionCases[] = {
    {"override wins and removes the user's value",
     {{"k", "O"}},
     {},
     {{"k", "U"}},
     "k",
     "X",
     {},
     "O",
     true},
    {"override key never stored", {{"k", "O"}}, {}, {}, "k", "X", {}, "O", false},
    {"value equal to the default is not stored", {}, {{"k", "D"}}, {}, "k", "D", {}, "D", false},
    {"value equal to the default removes the user's",
     {},
     {{"k", "D"}},
     {{"k", "U"}},
     "k",
     "D",
     {},
     "D",
     true},
    {"empty value removes", {}, {{"k", "D"}}, {{"k", "U"}}, "k", "", {}, "D", true},
    {"empty value with nothing stored", {}, {{"k", ""}}, {}, "k", "", {}, "", false},
    {"same value again", {}, {}, {{"k", "V"}}, "k", "V", {{"k", "V"}}, "V", false},
    {"new value", {}, {}, {{"a", "1"}}, "k", "V", {{"a", "1"}, {"k", "V"}}, "V", true},
    {"value other than the default", {}, {{"k", "D"}}, {}, "k", "E", {{"k", "E"}}, "E", true},
    {"default is case-sensitive", {}, {{"k", "Y"}}, {}, "k", "y", {{"k", "y"}}, "y", true},
};

TEST_F(OptionsTest, Config2SetOption_StoresOnlyWhatMakesADifference) {
  for (const auto& c : kSetOptionCases) {
    SCOPED_TRACE(c.name);
    start(c.user, c.overrides, c.defaults);
    // Taken after start, which writes the file itself and would otherwise count as a store.
    const auto before = file_identity("2");
    // The setter returns true even when it stores nothing, so only the file's identity tells the
    // two apart.
    EXPECT_TRUE(Config2::set_option(c.key, c.value));
    EXPECT_EQ(Config2::get().options, c.user_after);
    // Memory and file are checked separately, since a setter could change one and miss the other.
    EXPECT_EQ(Config2::load().options, c.user_after);
    EXPECT_EQ(Config2::get_option(c.key), c.read_after);
    EXPECT_EQ(file_identity("2") != before, c.stored);
  }
}

// Runs the shared table against the local record too, then adds the cases where the key `lang`
// departs from it.
TEST_F(OptionsTest, LocalSetOption_FollowsTheSameRulesPlusLang) {
  std::vector<SetCase> cases(std::begin(kSetOptionCases), std::end(kSetOptionCases));
  // For `lang` the value "default" is stored as an empty text. That entry still counts as present,
  // so the look-up gives "" and not the "fr" of the default map.
  cases.push_back({"lang default stored as empty",
                   {},
                   {{"lang", "fr"}},
                   {{"lang", "de"}},
                   "lang",
                   "default",
                   {{"lang", ""}},
                   "",
                   true});
  // The user layer is the same before and after, yet the file must be replaced: this path does not
  // compare with the value already held, unlike the "same value again" case of the table.
  cases.push_back({"lang default written even when already empty",
                   {},
                   {},
                   {{"lang", ""}},
                   "lang",
                   "default",
                   {{"lang", ""}},
                   "",
                   true});
  // The comparison with the default map uses the word "default" as passed, before it becomes
  // empty. It is equal here, so the entry is removed and the look-up gives the map's "default".
  cases.push_back({"lang default equal to the default map removes",
                   {},
                   {{"lang", "default"}},
                   {{"lang", "de"}},
                   "lang",
                   "default",
                   {},
                   "default",
                   true});
  // An override goes before the special rule: the user's "de" is removed and no empty entry takes
  // its place.
  cases.push_back({"lang under override",
                   {{"lang", "en"}},
                   {},
                   {{"lang", "de"}},
                   "lang",
                   "default",
                   {},
                   "en",
                   true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_local(c.user, c.overrides, c.defaults);
    const auto before = file_identity("_local");
    EXPECT_TRUE(ConfigLocal::set_option(c.key, c.value));
    // Only the file is compared here; the record in memory is covered through the look-up on the
    // next line.
    EXPECT_EQ(ConfigLocal::load().options, c.user_after);
    EXPECT_EQ(ConfigLocal::get_option(c.key), c.read_after);
    EXPECT_EQ(file_identity("_local") != before, c.stored);
  }
}

TEST_F(OptionsTest, Lookup_FirstLayerHoldingTheKeyWinsEvenWithAnEmptyValue) {
  // "both" sits in the override and user layers, "user" and "blank" in the user and default
  // layers, and the others in one layer each, so each step of precedence has a key that shows it.
  start({{"user", "u"}, {"both", "u"}, {"blank", ""}}, {{"forced", "o"}, {"both", "o"}},
        {{"user", "d"}, {"blank", "d"}, {"dflt", "d"}});
  // "blank" gives "" although the default is "d", because presence decides and not content. "none"
  // is in no layer and gives the same empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"forced", "o"}, {"both", "o"}, {"user", "u"}, {"blank", ""}, {"dflt", "d"}, {"none", ""},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(Config2::get_option(key), value) << key;
  // The merged map must agree with the single look-ups, keep the empty "blank" and leave out
  // "none".
  EXPECT_EQ(
      Config2::get_options(),
      (OptionMap{{"forced", "o"}, {"both", "o"}, {"user", "u"}, {"blank", ""}, {"dflt", "d"}}));
}

TEST_F(OptionsTest, SetOptions_DropsForcedAndDefaultValuesButKeepsEmptyOnes) {
  start({{"a", "1"}}, {{"forced", "o"}}, {{"d", "D"}, {"blank", "x"}});
  const auto before = file_identity("2");
  // The given map replaces the whole user layer, so "a" goes. "forced" is dropped because an
  // override holds it, and "d" because it equals its default. "blank" stays although empty,
  // whereas set_option would remove it.
  EXPECT_TRUE(Config2::set_options({{"forced", "mine"}, {"d", "D"}, {"blank", ""}, {"new", "n"}}));
  const OptionMap expected{{"blank", ""}, {"new", "n"}};
  EXPECT_EQ(Config2::load().options, expected);
  EXPECT_NE(file_identity("2"), before);
  EXPECT_EQ(Config2::get_option("blank"), "");  // the user's empty value shadows the default
  // The stored map again (before or after dropping): nothing is written.
  const auto stored = file_identity("2");
  // "d" is dropped again, which leaves just the map already stored. The comparison must therefore
  // come after the dropping, or this call would write.
  EXPECT_TRUE(Config2::set_options({{"blank", ""}, {"new", "n"}, {"d", "D"}}));
  EXPECT_EQ(file_identity("2"), stored);
}

// If a setter changed a copy and stored it without holding off the others, two threads could start
// from the same map and one key would be lost.
TEST_F(OptionsTest, ConcurrentSetters_EachStoreHoldsEveryEarlierChange) {
  start({}, {}, {});
  constexpr int kThreads = 8;
  constexpr int kKeys = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = fmt::format("t{}-k{}", t, k);
        EXPECT_TRUE(Config2::set_option(key, "v"));
        // A thread must see its own change as soon as the setter returns, whatever the others are
        // doing.
        EXPECT_EQ(Config2::get_option(key), "v");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread uses keys of its own, so 8 threads with 10 keys must leave 80 entries in the file.
  EXPECT_EQ(Config2::load().options.size(), static_cast<std::size_t>(kThreads * kKeys));
  EXPECT_EQ(Config2::get().options, Config2::load().options);
}

// get_option answers from a copy of the layers merged once per change: under
// concurrent writers of all three layers, no reader may see a value go back, read
// a value nobody wrote, or keep a stale copy once the writers are done.
TEST_F(OptionsTest, ConcurrentReadersAndWriters_NoChangeLostOrSeenOutOfOrder) {
  start({}, {}, {});
  constexpr int kUserWriters = 2;
  constexpr int kUserChanges = 25;  // each stores the file
  constexpr int kMapChanges = 2000;
  constexpr int kReaders = 4;
  std::vector<std::string> keys = {"default-key", "override-key"};
  for (int w = 0; w < kUserWriters; ++w) keys.push_back(fmt::format("user-key-{}", w));
  // The highest number written to a key, which is both the upper limit for readers and the value
  // they must end on.
  const auto last_of = [&](const std::string& key) {
    return key.starts_with("user-") ? kUserChanges : kMapChanges;
  };

  std::atomic<bool> writers_done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // The last number seen for each key by this reader; 0 stands for no value yet, as the
      // writers start at 1.
      std::vector<int> seen(keys.size(), 0);
      const auto read_all = [&] {
        for (std::size_t k = 0; k < keys.size(); ++k) {
          const std::string v = Config2::get_option(keys[k]);
          int n = 0;
          // Printing the number again and comparing catches text that sscanf accepts in part, such
          // as "12x" read as 12. An empty value skips this check and keeps n at 0.
          if (!v.empty() && (std::sscanf(v.c_str(), "%d", &n) != 1 || n < 1 ||
                             n > last_of(keys[k]) || std::to_string(n) != v)) {
            ++faults;  // a value nobody wrote
          }
          // Each key has one writer that counts upwards, so a smaller number means an older state
          // was shown after a newer one. An empty value after a number is caught here as well.
          if (n < seen[k]) ++faults;  // went back
          seen[k] = n;
        }
      };
      while (!writers_done.load(std::memory_order_acquire)) read_all();
      // One more pass after the flag is seen. The last pass of the loop may have begun before the
      // final change, so its values prove nothing about stale copies.
      read_all();
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (seen[k] != last_of(keys[k])) ++faults;  // a stale copy after the last change
      }
    });
  }
  std::vector<std::thread> writers;
  writers.emplace_back([] {
    for (int i = 1; i <= kMapChanges; ++i) DEFAULT_SETTINGS().set("default-key", std::to_string(i));
  });
  writers.emplace_back([] {
    for (int i = 1; i <= kMapChanges; ++i)
      OVERRIDE_SETTINGS().set("override-key", std::to_string(i));
  });
  for (int w = 0; w < kUserWriters; ++w) {
    // The user writers change different keys of the same record, so each store must keep the
    // other's latest number.
    writers.emplace_back([w] {
      for (int i = 1; i <= kUserChanges; ++i) {
        EXPECT_TRUE(Config2::set_option(fmt::format("user-key-{}", w), std::to_string(i)));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined. With the acquire load in the readers, every change is
  // then visible to their last pass.
  writers_done.store(true, std::memory_order_release);
  // The readers must be joined before the faults are counted, because they add to them until their
  // end.
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  // This thread's copy too follows a change made after its last read.
  EXPECT_EQ(Config2::get_option("user-key-0"), std::to_string(kUserChanges));
  ASSERT_TRUE(Config2::set_option("user-key-0", "changed"));
  EXPECT_EQ(Config2::get_option("user-key-0"), "changed");
  // An override set directly hides the user's value but does not remove it, so erasing the
  // override brings "changed" back.
  OVERRIDE_SETTINGS().set("user-key-0", "forced");
  EXPECT_EQ(Config2::get_option("user-key-0"), "forced");
  OVERRIDE_SETTINGS().erase("user-key-0");
  EXPECT_EQ(Config2::get_option("user-key-0"), "changed");
}

// The record's options are writable only through CONFIG2's writer, and every way of
// writing them renews get_option's merged copy: a writer that knows nothing of the
// copy is seen at once, by this thread and by another whose copy was warm.
TEST_F(OptionsTest, EveryWriterOfTheRecord_RenewsTheMergedOptions) {
  struct Case {
    const char* name;
    std::function<void()> write;  // makes "k" read "after"
  };
  const Case cases[] = {
      {"a writer of the record's fields", [] { CONFIG2().write()->options["k"] = "after"; }},
      {"a writer replacing the record",
       [] {
         // The copy is taken in a statement of its own, before the writer is asked for, so the
         // record is not read while it is being written.
         Config2 r = Config2::get();
         r.options["k"] = "after";
         *CONFIG2().write() = std::move(r);
       }},
      {"Config2::set",
       [] {
         Config2 r = Config2::get();
         r.options["k"] = "after";
         EXPECT_TRUE(Config2::set(std::move(r)));
       }},
      {"Config2::set_option", [] { EXPECT_TRUE(Config2::set_option("k", "after")); }},
      {"Config2::set_options",
       [] {
         EXPECT_TRUE(Config2::set_options({{"k", "after"}}));
       }},
      {"a reload from the file",
       [] {
         Config2 r;
         r.options["k"] = "after";
         // This changes the file alone; init_global then brings the new options into memory, and
         // the merged copy must follow.
         ASSERT_TRUE(store_record_file("2", r).has_value());
         Config2::init_global();
       }},
  };
  for (const auto& c : cases) {
    // Each case starts again from "before", and the look-up after it makes this thread's copy
    // warm.
    start({{"k", "before"}}, {}, {});
    ASSERT_EQ(Config2::get_option("k"), "before") << c.name;
    // Another thread with a warm copy, waiting for the change.
    std::atomic<bool> warmed{false};
    // The two flags fix the order: the other thread reads, this one writes, then the other reads
    // again. Without them the thread could do its first read after the change, and no stale copy
    // would be tested.
    std::atomic<bool> written{false};
    std::string other_read;
    std::thread other([&] {
      const std::string warm = Config2::get_option("k");
      warmed.store(true, std::memory_order_release);
      while (!written.load(std::memory_order_acquire)) std::this_thread::yield();
      // Holds both reads in one text: "before after" is right, while a copy that was not renewed
      // gives "before before".
      other_read = warm + " " + Config2::get_option("k");
    });
    while (!warmed.load(std::memory_order_acquire)) std::this_thread::yield();
    c.write();
    written.store(true, std::memory_order_release);
    // The join also makes the plain string other_read readable here without a lock.
    other.join();
    EXPECT_EQ(Config2::get_option("k"), "after") << c.name;
    EXPECT_EQ(other_read, "before after") << c.name;
  }
}

TEST_F(OptionsTest, OverrideSettings_StartWithTheThreeBuildSettings) {
  // Taken before the test changes a map, so it shows what the layer holds after the fixture's
  // reset.
  const OptionMap initial = OVERRIDE_SETTINGS().snapshot();
  ASSERT_EQ(initial.size(), 3u);
  EXPECT_EQ(initial.at("custom-rendezvous-server").size(), 20u);
  EXPECT_EQ(initial.at("key").size(), 44u);
  EXPECT_EQ(initial.at("key").back(), '=');
  const std::string& api = initial.at("api-server");
  EXPECT_EQ(api.size(), 77u);
  EXPECT_TRUE(api.starts_with("https://"));
  // Skips the four characters of the marker. Were it missing, npos + 4 would wrap to 3 and leave
  // 74 characters, so the length check below would fail too.
  const auto token = api.substr(api.find("/zx/") + 4);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
  EXPECT_EQ(Config2::get_option("api-server"), api);
}

TEST_F(OptionsTest, DeviceRegistration_DisabledOnlyByExactlyN) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"N", true},   {"n", false}, {"no", false}, {"NO", false},
      {"N ", false}, {"", false},  {"Y", false},  {std::nullopt, false},
  };
  for (const auto& [value, disabled] : cases) {
    // An absent key is set up as an empty map, which keeps it apart from the case of a key with an
    // empty value.
    BUILTIN_SETTINGS().replace(value ? OptionMap{{"register-device", *value}} : OptionMap{});
    EXPECT_EQ(Config::is_device_registration_disabled(), disabled) << value.value_or("(absent)");
  }
}

TEST_F(OptionsTest, LocalRecord_FirstChangeCreatesTheFileAndABadFileIsReplaced) {
  EXPECT_EQ(ConfigLocal::get_option("k"), "");
  EXPECT_FALSE(record_exists("_local"));  // loading never writes
  EXPECT_TRUE(ConfigLocal::set_option("k", "v"));
  EXPECT_EQ(ConfigLocal::load().options, (OptionMap{{"k", "v"}}));

  // The first string has no closing quote, so the whole file fails to parse, not just one field.
  write_record("_local", "remote_id = 'x\nsize = [1, 2, 3, 4]\n");
  test_hooks::reset_config_state();
  // Capturing starts before the first look-up, as that is the one that loads the file and logs the
  // failure.
  qem_common::log::Capture capture;
  EXPECT_EQ(ConfigLocal::get_option("k"), "");
  // The second look-up must use the record already in memory; loading again would log the message
  // twice.
  EXPECT_EQ(ConfigLocal::get_option("k"), "");
  EXPECT_EQ(capture.count("Failed to load config '"), 1u);  // once, at first use
  EXPECT_TRUE(ConfigLocal::set_option("other", "1"));
  ConfigLocal expected;
  expected.options = {{"other", "1"}};
  // The full record is compared: only the new option is there, and nothing of the unreadable file
  // has been carried over.
  EXPECT_EQ(ConfigLocal::load(), expected);
}

}  // namespace
