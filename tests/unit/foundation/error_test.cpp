/*
 * Checks that adding context to an error puts text before its message and keeps its kind, and that
 * a log capture sees records by time.
 */
#include <gtest/gtest.h>

#include "qem_common/error.hpp"
#include "qem_common/log.hpp"

namespace {

TEST(ErrorTest, ContextKeepsKind) {
  qem_common::Error e(qem_common::ErrorKind::TimedOut, "deadline has elapsed");
  auto c = e.context("connect: ");
  EXPECT_EQ(c.kind, qem_common::ErrorKind::TimedOut);
  EXPECT_EQ(c.message, "connect: deadline has elapsed");
}

// The first record is made before the capture exists, so exactly one record remains.
TEST(LogCaptureTest, SeesRecordsOnlyWhileAlive) {
  ZLOG_INFO("test", "before {}", 1);
  qem_common::log::Capture capture;
  ZLOG_DEBUG("test::x", "inside {}", 2);
  EXPECT_TRUE(capture.contains("inside 2"));
  EXPECT_FALSE(capture.contains("before"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "test::x");
  EXPECT_EQ(records[0].file, "tests/unit/foundation/error_test.cpp");
}

}  // namespace
