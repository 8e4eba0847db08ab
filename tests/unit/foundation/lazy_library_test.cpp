/*
 * Tests libraries that are opened only when first used. Hand-made groups over libc drive the
 * mechanism in small: a stub is called, its group is loaded, and the slots then hold the real
 * functions. Other groups name an object or a function that does not exist, to show how a failure
 * is reported. The last test turns to the real library stacks and runs in a forked child, because
 * a library once loaded would stay visible to later tests. A group's slots and bound flag last for
 * the whole process, so tests of a first call need a group of their own.
 */
#include "qem_common/lazy_library.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_runner.hpp"
#include "lazy/group.hpp"

namespace lazy = qem_common::lazy;
using lazy::detail::Group;

namespace {

// Asks the kernel's list of mappings, which does not depend on what the loader says of itself. The
// name may match any part of a line, so a version suffix does no harm.
bool mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

// Hand-made groups over libc, so that the trampoline can be watched passing
// every kind of argument register. Each has its own stub and its own once.
extern "C" {
constexpr const char* kLibc[] = {"libc.so.6", nullptr};
constexpr const char* kSnprintf[] = {"snprintf", nullptr};
constexpr const char* kStrlen[] = {"strlen", nullptr};
constexpr const char* kMissingObject[] = {"libzandorix-no-such-library.so.0", nullptr};
// The first function exists and the second does not, so a group that bound name by name would
// leave its first slot filled.
constexpr const char* kMissingFunction[] = {"strlen", "zandorix_no_such_function", nullptr};

__attribute__((visibility("hidden"))) void* zx_test_snprintf_slots[2] = {};
__attribute__((visibility("hidden"))) constinit Group zx_test_snprintf{"test libc", kLibc, 1, kSnprintf,
                                                                      zx_test_snprintf_slots, 1};
__attribute__((visibility("hidden"))) void* zx_test_strlen_slots[2] = {};
__attribute__((visibility("hidden"))) constinit Group zx_test_strlen{"test libc", kLibc, 1, kStrlen,
                                                                    zx_test_strlen_slots, 1};
__attribute__((visibility("hidden"))) void* zx_test_no_object_slots[2] = {};
__attribute__((visibility("hidden"))) constinit Group zx_test_no_object{"test library", kMissingObject, 1, kStrlen,
                                                                       zx_test_no_object_slots, 1};
__attribute__((visibility("hidden"))) void* zx_test_no_function_slots[3] = {};
__attribute__((visibility("hidden"))) constinit Group zx_test_no_function{"test libc", kLibc, 1, kMissingFunction,
                                                                         zx_test_no_function_slots, 2};

// These declarations must match the real functions, since the caller places its arguments by them
// and the stub hands them on.
int zx_test_lazy_snprintf(char* out, std::size_t size, const char* format, ...);
std::size_t zx_test_lazy_strlen(const char* text);
std::size_t zx_test_lazy_missing_strlen(const char* text);
}

#if ZANDORIX_LAZY_STUBS
ZX_LAZY_STUB(zx_test_snprintf, 0, zx_test_lazy_snprintf)
ZX_LAZY_STUB(zx_test_strlen, 0, zx_test_lazy_strlen)
ZX_LAZY_STUB(zx_test_no_object, 0, zx_test_lazy_missing_strlen)

TEST(LazyStubTest, FirstCallThroughTheTrampoline_PassesEveryArgumentRegister) {
  // Six integer registers, eight vector registers and more on the stack, through
  // a variadic call whose al counts the vector registers: the first call binds
  // the group on its way.
  ASSERT_EQ(zx_test_snprintf_slots[0], nullptr);
  char first[256];
  // Buffer, size and format take three of the six integer registers, and 1, 2L and "three" the
  // other three; '4', 10 and 11 go on the stack. Of the ten doubles eight fit the vector registers
  // and two follow on the stack. A register lost while the group loads would show up as a wrong
  // field.
  const int n = zx_test_lazy_snprintf(first, sizeof first, "%d %ld %s %c|%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f|%d %d",
                                      1, 2L, "three", '4', 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10, 11);
  const std::string expected = "1 2 three 4|0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5|10 11";
  EXPECT_EQ(std::string(first), expected);
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_NE(zx_test_snprintf_slots[0], nullptr);
  EXPECT_TRUE(zx_test_snprintf.bound.load());

  char again[64];
  zx_test_lazy_snprintf(again, sizeof again, "%s=%.3f", "bound", 0.125);
  EXPECT_STREQ(again, "bound=0.125");
}

// Each thread spins until all 16 have arrived, so that the first calls overlap. Text lengths
// differ, from 1 for thread 0 to 16 for thread 15, so a result that belongs to another thread is
// noticed. Each thread writes its own element, and the results are read only after the joins.
TEST(LazyStubTest, ManyThreadsMakingTheFirstCall_AllGetTheRealResult) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::vector<std::size_t> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      const std::string text(static_cast<std::size_t>(i + 1), 'x');
      results[i] = zx_test_lazy_strlen(text.c_str());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], static_cast<std::size_t>(i + 1)) << "thread " << i;
}

// A stub has its target's return type and so no way to hand back an error. EXPECT_DEATH runs the
// call in a child process, so the test program itself goes on.
TEST(LazyStubTest, StubOfAGroupThatCannotLoad_EndsTheProcessSayingWhy) {
  EXPECT_DEATH(zx_test_lazy_missing_strlen("x"),
               "test library is unavailable: libzandorix-no-such-library.so.0 could not be opened");
}
#endif

TEST(LazyGroupTest, LoadFailures_AreReportedAndKept) {
  struct Case {
    Group* group;
    std::string message;
  };
  const Case cases[] = {
      {&zx_test_no_object, "test library is unavailable: libzandorix-no-such-library.so.0 could not be opened: "},
      {&zx_test_no_function, "test libc is unavailable: test libc has no function zandorix_no_such_function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The second attempt must fail with the same message, which shows that a failed load is not
    // taken for a bound group.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = lazy::detail::load_group(*c.group);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
    // A group binds whole or not at all.
    for (std::size_t i = 0; i < c.group->count; ++i) EXPECT_EQ(c.group->slots[i], nullptr);
  }
}

// The child reports by exit code, because a failed expectation inside it would not reach the
// parent. Each step has its own number: 6, for example, means that the curl call did not open its
// library, and 10 that OpenSSL was not loaded along with it.
TEST(LazyLibraryTest, EachStackIsMappedOnlyOnceSomethingUsesIt) {
  test_support::Child child;
  ASSERT_TRUE(child.fork("lazy-library child", [] {
    // In a fork, so that what it loads stays out of the other tests of a run of
    // the whole binary. Nothing in this binary loads either stack before.
    for (auto library : {lazy::Library::OpenSsl, lazy::Library::Curl, lazy::Library::WebRtcStack})
      if (lazy::loaded(library)) return 3;
    if (mapped("libssl.so") || mapped("libcrypto.so") || mapped("libcurl.so") || mapped("libgstreamer-1.0.so"))
      return 4;
    // A stub called before any load opens its stack on its own, and what that
    // stack needs first.
    const std::string text = curl_easy_strerror(CURLE_OK);
    if (text != "No error") return 5;
    if (!lazy::loaded(lazy::Library::Curl) || !mapped("libcurl.so")) return 6;
    if (!lazy::loaded(lazy::Library::OpenSsl)) return 10;
    if (lazy::loaded(lazy::Library::WebRtcStack) || mapped("libgstreamer-1.0.so")) return 7;
    if (!lazy::load(lazy::Library::WebRtcStack)) return 8;
    if (!mapped("libgstreamer-1.0.so") || !mapped("libgstwebrtc-1.0.so")) return 9;
    return 0;
  }));
  EXPECT_EQ(child.wait(), 0);
}
