// A writer killed at any point of a store leaves either the old or the new complete
// record, never a mix or a truncated file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "child_runner.hpp"
#include "config_fixture.hpp"
#include "qem_common/config/config.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;

class CrashSafetyTest : public ConfigFixture {};

ConfigLocal big_record(const std::string& tag, int entries) {
  ConfigLocal r;
  r.remote_id = tag;
  for (int i = 0; i < entries; ++i) r.fav.push_back(tag + "-favourite-" + std::to_string(i));
  r.options["tag"] = tag;
  return r;
}

TEST_F(CrashSafetyTest, KilledWriter_LeavesOldOrNewCompleteRecord) {
  // Records of different sizes, so a torn write could not pass for either.
  const ConfigLocal a = big_record("alpha", 3000);
  const ConfigLocal b = big_record("beta", 1000);
  const std::string text_a = *write_pretty_toml(a.to_toml());
  const std::string text_b = *write_pretty_toml(b.to_toml());
  ASSERT_TRUE(store_record_file("_local", a).has_value());

  constexpr int kRounds = 25;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < kRounds; ++round) {
    // The child reports each finished store with one byte on its standard output.
    test_support::Child child;
    ASSERT_TRUE(child.fork("record writer", [&] {
      for (unsigned n = 0;; ++n) {
        (void)store_record_file("_local", n % 2 == 0 ? b : a);
        if (::write(1, "x", 1) != 1) return 0;
      }
    }));
    // Let a random number of stores finish, then kill somewhere inside a later one.
    const int stores = std::uniform_int_distribution<int>(1, 6)(rng);
    ASSERT_TRUE(child.read_bytes(static_cast<std::size_t>(stores)).has_value());
    volatile unsigned spin = std::uniform_int_distribution<unsigned>(0, 300000)(rng);
    while (spin > 0) spin = spin - 1;
    child.kill_and_wait();

    const std::string now = read_record("_local");
    EXPECT_TRUE(now == text_a || now == text_b)
        << "round " << round << ": " << now.size() << " bytes";
  }
  // What a killed writer may leave behind is only its own temporary file; the next
  // load is never disturbed by it.
  EXPECT_TRUE(ConfigLocal::load() == a || ConfigLocal::load() == b);
}

}  // namespace
