/*
 * Runs two JSON byte-array parsers over the same text and compares what they did as plain strings.
 * Each helper turns one parse into the decoded bytes and stop position, or into the described
 * error, so one string comparison covers value, position and failure. A fixed list of edge
 * documents and a stream of random near-valid arrays both go through the vector form and the
 * shared-buffer form.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libzandorix/ipc/records/record_codec.hpp"
#include "records_test_util.hpp"

// The fast byte-array reader of file data must accept, refuse and place errors
// exactly as the shared element reader does.

namespace {

using namespace records_test;
namespace rec = libzandorix::ipc::records;

// A success on "[1,2]" that stops after the bracket gives "ok 1 2 @5". The position is part of the
// string, so stopping early or late fails even when the bytes agree.
std::string outcome_fast(std::string_view doc, bool shared_buffer) {
  json::Reader r(doc);
  if (shared_buffer) {
    auto v = rec::parse_byte_buf_fast(r);
    if (!v) return "err " + v.error().describe(doc);
    std::string s = "ok";
    for (auto b : v->bytes()) s += fmt::format(" {}", b);
    return s + " @" + std::to_string(r.pos());
  }
  auto v = rec::parse_bytes_fast(r);
  if (!v) return "err " + v.error().describe(doc);
  std::string s = "ok";
  for (auto b : *v) s += fmt::format(" {}", b);
  return s + " @" + std::to_string(r.pos());
}

// The format must stay identical to that of outcome_fast, because the tests compare the two
// strings directly.
std::string outcome_shared(std::string_view doc, bool shared_buffer) {
  json::Reader r(doc);
  if (shared_buffer) {
    auto v = json::parse_byte_buf(r);
    if (!v) return "err " + v.error().describe(doc);
    std::string s = "ok";
    for (auto b : v->bytes()) s += fmt::format(" {}", b);
    return s + " @" + std::to_string(r.pos());
  }
  auto v = json::parse_bytes(r);
  if (!v) return "err " + v.error().describe(doc);
  std::string s = "ok";
  for (auto b : *v) s += fmt::format(" {}", b);
  return s + " @" + std::to_string(r.pos());
}

TEST(FastBytesTest, EdgeDocuments_SameOutcomeAsTheSharedReader) {
  for (const char* doc :
       {"[]",      "[0]",       "[255]",       "[256]",    "[01]",      "[00]",
        "[1,]",    "[1 ,2]",    "[ 1,2]",      "[1,2 ]",   "[1, 2]",    "[1.0]",
        "[1.5,2]", "[-1]",      "[1e2]",       "[1E2]",    "[1,\"a\"]", "[1,2",
        "[1,2,",   "[1",        "[",           "[1000]",   "[0,0,0]",   "[9,99,199,255,256]",
        "[1]x",    "[[1]]",     "[1,[2]]",     "[1,null]", "[true]",    "[12,3",
        "[123",    "[1234]",    "[0,1,]",      "[,1]",     "\"ab\"",    "null",
        "{}",      " [1,2,3] ", "[\n1,\t2\r]", "[7]]",     "[2559]"}) {
    EXPECT_EQ(outcome_fast(doc, false), outcome_shared(doc, false)) << doc;
    EXPECT_EQ(outcome_fast(doc, true), outcome_shared(doc, true)) << doc;
  }
}

TEST(FastBytesTest, GeneratedArrays_SameOutcomeAsTheSharedReader) {
  // The fixed seed repeats the same documents on every run, so a failure can be reproduced.
  std::mt19937 rng(99);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The count of 13 is repeated in the pick(13) calls below and must change with this list.
  const char* odd[] = {" ",     "\n",   "01", "256", "-1", "1.0", "1e1",
                       "\"x\"", "null", ",",  "]",   "[",  "999"};
  for (int round = 0; round < 3000; ++round) {
    std::string doc = "[";
    int n = pick(12);
    for (int i = 0; i < n; ++i) {
      if (i) doc += ',';
      if (pick(10) == 0) doc += odd[pick(13)];
      // Half the draws stay within 0 to 255; the rest reach 299, so some elements overflow a byte.
      // Odd text is joined without a separator, so "01" before 7 gives "017".
      doc += std::to_string(pick(pick(2) ? 256 : 300));
      if (pick(12) == 0) doc += odd[pick(13)];
    }
    // About one document in eight stays unclosed, to compare errors at the end of input.
    if (pick(8) != 0) doc += ']';
    EXPECT_EQ(outcome_fast(doc, false), outcome_shared(doc, false)) << doc;
    EXPECT_EQ(outcome_fast(doc, true), outcome_shared(doc, true)) << doc;
  }
}

}  // namespace
