// The one home of each small OS and text job: debug quoting, errno forms, writing
// a whole buffer and replacing a file atomically.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qem_common/utf8.hpp"
#include "macsys/file_write.hpp"
#include "macsys/os_error.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/debug_text.hpp"
#include "temp_dir.hpp"

namespace {

TEST(DebugQuotedTest, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The case with a NUL inside passes its length, 3, because a std::string built from a bare
  // literal would stop at the NUL and test only "a".
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qem_common::debug_quoted(c.text), c.shown) << c.shown;
    // Starting from a non-empty string shows that the appending form keeps what is already there.
    std::string appended = "x=";
    qem_common::append_debug_quoted(appended, c.text);
    EXPECT_EQ(appended, "x=" + c.shown);
  }
}

// The older form escapes only what lies below space: NUL by number, DEL as it is.
TEST(DebugQuotedTest, BelowSpaceFormDiffersOnlyInNulAndDel) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {R"(say "hi" C:\dir)", R"("say \"hi\" C:\\dir")"},
      {std::string("a\0b", 3), R"("a\u{0}b")"},
      {"\t\n\r\x01\x1f", R"("\t\n\r\u{1}\u{1f}")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qem_common::debug_quoted(c.text, qem_common::QuoteStyle::BelowSpace), c.shown)
        << c.shown;
  }
}

// The codes 2, 13 and 20 and their message texts are those of Linux and its C library, so these
// expectations hold for that platform.
TEST(OsErrorTest, TextKindAndDebugForm) {
  EXPECT_EQ(macsys::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(macsys::os_error(EACCES),
            macsys::Error(macsys::ErrorKind::PermissionDenied, "Permission denied (os error 13)"));
  EXPECT_EQ(macsys::os_error_kind(EPIPE), macsys::ErrorKind::BrokenPipe);
  // EIO has no kind of its own here and falls into Other.
  EXPECT_EQ(macsys::os_error_kind(EIO), macsys::ErrorKind::Other);
  // The debug form carries the code in its own field, so its message lacks the "(os error 20)"
  // ending that os_error_text adds.
  EXPECT_EQ(macsys::os_error_debug(ENOTDIR),
            R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })");
}

TEST(WriteAllTest, WritesEverythingThroughShortWrites) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  macsys::UniqueFd a(pair[0]), b(pair[1]);
  // With so small a send buffer the socket cannot take 256 KiB at once, so write_all can finish
  // only while the reader thread drains the other end.
  int small = 4096;
  ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string data(256 * 1024, 'z');
  std::string got;
  std::thread reader([&] {
    char buf[1000];  // small reads, so the writer sees many short writes
    for (ssize_t n; (n = ::read(b.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  auto written = macsys::write_all(a.get(), data);
  // Closing the writing end must come before the join: the reader's loop ends when read returns 0,
  // which happens only once this end is closed.
  a.reset();
  reader.join();
  // Checked only after the join, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, FailureIsTheOsErrorAndLeavesErrno) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  macsys::UniqueFd a(pair[0]);
  ::close(pair[1]);
  // Writing to a socket whose peer is closed raises SIGPIPE, which by default kills the process.
  // Ignoring it lets the write return EPIPE instead.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  auto written = macsys::write_all(a.get(), "lost");
  // Saved at once, since the calls that follow may change errno.
  const int err = errno;
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), macsys::os_error(EPIPE));
  EXPECT_EQ(err, EPIPE);
}

// The members are initialised in the order they are declared, so tmp_ must stay first: both paths
// are built from it. Target and temporary share one folder and so one file system, which rename
// needs.
class AtomicFileWriteTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"zx-atomic"};
  std::filesystem::path target_ = tmp_ / "target";
  std::filesystem::path temp_ = tmp_ / "target.tmp";
};

TEST_F(AtomicFileWriteTest, ReplacesTheTargetWithExactlyTheMode) {
  // The old text is longer than the new, so any leftover tail would show in the comparison below.
  test_support::write_file(target_, "old and longer than the new");
  // Under this umask a file merely created with 0640 would end up as 0600. Expecting 0640
  // therefore proves that the mode is applied in spite of the umask.
  const mode_t previous = ::umask(077);
  auto written = macsys::write_file_atomically(target_, temp_, "new", 0640);
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().error.message;
  EXPECT_EQ(test_support::read_file(target_), "new");
  EXPECT_EQ(written->st_mode & 07777, 0640u);
  EXPECT_EQ(written->st_size, 3);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // Equal inode numbers show that the returned stat describes the very file that now stands at the
  // target path.
  EXPECT_EQ(st.st_ino, written->st_ino);
  EXPECT_FALSE(std::filesystem::exists(temp_));
}

// The temporary must be created exclusively: one that already exists gives EEXIST at the Create
// step, before the target is touched.
TEST_F(AtomicFileWriteTest, ExistingTemporaryIsCreateFailureAndStays) {
  test_support::write_file(target_, "old");
  test_support::write_file(temp_, "another writer's");
  auto written = macsys::write_file_atomically(target_, temp_, "new", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, macsys::AtomicWriteStep::Create);
  EXPECT_EQ(written.error().error, macsys::os_error(EEXIST));
  // The call did not create this file, so its failure must not delete or change it.
  EXPECT_EQ(test_support::read_file(temp_), "another writer's");
  EXPECT_EQ(test_support::read_file(target_), "old");
}

TEST_F(AtomicFileWriteTest, FailedRenameRemovesTheTemporary) {
  // A regular file cannot be renamed over a directory, so the call gets through creating and
  // writing the temporary and fails only at the last step.
  std::filesystem::create_directory(target_);
  test_support::write_file(target_ / "inner", "x");
  auto written = macsys::write_file_atomically(target_, temp_, "new", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, macsys::AtomicWriteStep::Replace);
  // Here the temporary is the call's own, so it has to clean it up, unlike in the EEXIST case
  // above.
  EXPECT_FALSE(std::filesystem::exists(temp_));
  EXPECT_EQ(test_support::read_file(target_ / "inner"), "x");
}

}  // namespace

namespace {

// Each input as the two replacement rules give it back.
struct LossyCase {
  // each_byte is what lossy_utf8 must return for in, by_prefix what lossy_utf8_by_prefix must
  // return.
  std::string in, each_byte, by_prefix;
};

// The columns differ only where a sequence starts well and breaks off: E2 82 at the end gives two
// replacements by byte but one by prefix. ED A0 80 gives three in both, since A0 may not follow ED
// and each byte then fails alone. The literal "a\xFF" "b" is split because a hex escape would
// swallow the b as another digit.
std::vector<LossyCase> lossy_cases() {
  const std::string r = "\xEF\xBF\xBD";
  return {
      {"plain", "plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b", "a" + r + "b"},
      {"\xC0\xAF", r + r, r + r},                            // overlong: no prefix is well-formed
      {"\xED\xA0\x80", r + r + r, r + r + r},                // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},    // above U+10FFFF
      {"x\xE2\x82", "x" + r + r, "x" + r},                    // cut at the end
      {"\xE2\x82y", r + r + "y", r + "y"},                    // cut before an ASCII byte
      {"\xF0\x9F\x98" "z", r + r + r + "z", r + "z"},          // three of four bytes
      {"\x80\x80", r + r, r + r},                             // lone continuation bytes
  };
}

TEST(LossyUtf8Test, EachByteThatStartsNoSequenceBecomesOneReplacement) {
  for (const auto& c : lossy_cases()) {
    EXPECT_EQ(qem_common::lossy_utf8(c.in), c.each_byte) << c.in;
    EXPECT_TRUE(qem_common::is_valid_utf8(qem_common::lossy_utf8(c.in)));
  }
}

// Uses the same table as the test above. F0 9F 98 before z is one unfinished sequence, so it gives
// a single replacement here against three there, and the z survives in both.
TEST(LossyUtf8Test, ByPrefixEachBrokenSequenceBecomesOneReplacement) {
  for (const auto& c : lossy_cases()) {
    EXPECT_EQ(qem_common::lossy_utf8_by_prefix(c.in), c.by_prefix) << c.in;
    EXPECT_TRUE(qem_common::is_valid_utf8(qem_common::lossy_utf8_by_prefix(c.in)));
  }
}

}  // namespace
