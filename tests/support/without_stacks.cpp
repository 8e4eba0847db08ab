/*
 * Starts a second process of the running test program from a fresh sibling folder, with an
 * environment variable set that tells the copy which role it has. The folder is deleted once the
 * child has ended.
 */
#include "without_stacks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "qem_common/stacks.hpp"

namespace test_support {

namespace {
namespace fs = std::filesystem;
constexpr const char* kMark = "ZANDORIX_TEST_WITHOUT_STACKS_MODULE";
}  // namespace

bool without_stacks_module() { return std::getenv(kMark) != nullptr; }

ChildResult rerun_without_stacks_module() {
  // Beside the test program, so that a hard link is possible.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  std::string pattern = (exe.parent_path() / "without-stacks-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the copy of " + exe.string());
  const fs::path dir = pattern;
  const fs::path copy = dir / exe.filename();
  std::error_code ec;
  fs::create_hard_link(exe, copy, ec);
  if (ec) fs::copy_file(exe, copy);

  // Needs a running test: outside one there is no current test info to build the filter from.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ChildResult result = run_child({"/usr/bin/env", std::string(kMark) + "=1", copy.string(),
                                  std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  fs::remove_all(dir, ec);
  // A filter that matches no test also exits with 0, so success counts only when one test really
  // passed.
  if (result.exit_code == 0 && result.out.find("[  PASSED  ] 1 test") == std::string::npos) result.exit_code = -1;
  return result;
}

}  // namespace test_support
