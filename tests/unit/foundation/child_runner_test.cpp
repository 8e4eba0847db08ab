// The shared child runner of the tests: a child that outlasts its time-out is a
// failure that names it, never an empty answer or a clean exit.

#include "child_runner.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::ChildResult;

// EXPECT_NONFATAL_FAILURE takes no local variables: the outcomes go here.
ChildResult g_result;
int g_code = 0;
std::optional<std::string> g_line;

void run_silent_program() {
  g_result = test_support::run_child({"/usr/bin/sleep", "30"}, {}, 300ms);
}
void run_silent_function() {
  g_code = test_support::run_in_child(
      "sleeping helper",
      [] {
        ::sleep(30);
        return 0;
      },
      300ms);
}
void read_from_silent_child() {
  Child c;
  ASSERT_TRUE(c.start({"/usr/bin/sleep", "30"}, "silent peer"));
  g_line = c.read_line(300ms);
}

TEST(ChildRunnerTest, TimeOut_FailsAndNamesTheChild) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(run_silent_program(), "child /usr/bin/sleep 30");
  EXPECT_TRUE(g_result.timed_out);
  EXPECT_EQ(g_result.exit_code, -1);
  EXPECT_NONFATAL_FAILURE(run_silent_function(), "child sleeping helper");
  EXPECT_EQ(g_code, -1);
  EXPECT_NONFATAL_FAILURE(read_from_silent_child(), "child silent peer");
  EXPECT_FALSE(g_line.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the children were not killed";
}

TEST(ChildRunnerTest, ExitCodesAndBothOutputs) {
  auto r = test_support::run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  r = test_support::run_child({"/bin/sh", "-c", "kill -9 $$"});
  EXPECT_EQ(r.exit_code, 128 + 9);
  EXPECT_EQ(test_support::run_in_child("exiting helper", [] { return 7; }), 7);
  // A large input and output cross without either side blocking the other.
  const std::string big(4 << 20, 'q');
  r = test_support::run_child({"/usr/bin/cat"}, big);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == big) << r.out.size();
}

TEST(ChildRunnerTest, NotStarted_FailsAndSaysWhy) {
  EXPECT_NONFATAL_FAILURE(g_result = test_support::run_child({"/no/such/program"}),
                          "child /no/such/program could not be started");
  EXPECT_EQ(g_result.exit_code, -1);
}

}  // namespace
