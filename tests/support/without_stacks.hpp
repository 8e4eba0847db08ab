#pragma once

// A test that checks what a program does when it finds no network stacks module
// beside itself runs twice: here it starts a copy of its own program from a
// folder of its own (a hard link, or a copy across file systems), asking for the
// same test; in that copy, `without_stacks_module()` is true and the test does
// its checks.
//
//   TEST(X, Y) {
//     if (test_support::without_stacks_module()) { checks(); return; }
//     auto r = test_support::rerun_without_stacks_module();
//     EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
//   }

#include "child_runner.hpp"

namespace test_support {

bool without_stacks_module();

// Runs the current test in the copy and gives what it printed and its exit code;
// the test's own failures fail the copy.
ChildResult rerun_without_stacks_module();

}  // namespace test_support
