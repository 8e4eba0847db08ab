/*
 * Checks how file-transfer records are written as JSON and read back. Each codec constant pairs a
 * parser working straight from text with a reader of an already buffered value, and run_cases puts
 * documents through these two paths against an expected record or error code. The writer test
 * compares exact text, so member order and spacing count; the reading tests then vary order,
 * spacing, number ranges and missing or repeated members. File blocks are the odd case, since
 * their bytes are left out of the JSON.
 */
#include "libzandorix/ipc/records/file_jobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;

// The order inside the braces matters: the direct text parser comes first, the reader of buffered
// values second. Case tables that name a single path rely on it.
const Codec<ReadJobInitResult> kInit{parse_read_job_init_result_content,
                                     read_read_job_init_result_content};
const Codec<FileBlockFromCM> kBlock{parse_file_block_from_cm_content,
                                    read_file_block_from_cm_content};
const Codec<FileReadDone> kDone{parse_file_read_done_content, read_file_read_done_content};
const Codec<FileReadError> kError{parse_file_read_error_content, read_file_read_error_content};
const Codec<FileDigestFromCM> kDigest{parse_file_digest_from_cm_content,
                                      read_file_digest_from_cm_content};
const Codec<AllFilesResult> kAll{parse_all_files_result_content, read_all_files_result_content};
const Codec<FileResult> kResult{parse_file_result, read_file_result};

// Captures what a record writer adds to an object that is already open. The expected texts begin
// with a comma and have no outer closing brace, because the record is written as a later member
// "c" of an envelope that this helper neither starts nor ends in the output.
template <class T, class W>
std::string content_member(const T& v, W write_content) {
  return written([&](json::Output& o) {
    json::ObjectWriter obj(o, true);
    write_content(obj, v);
  });
}

TEST(FileJobRecordsTest, Writers_ExactCompactForms) {
  EXPECT_EQ(content_member(FileReadDone{1, 0, -3}, write_file_read_done_content),
            ",\"c\":{\"id\":1,\"file_num\":0,\"conn_id\":-3}");
  // The three bytes are set on purpose: the expected text has no trace of them, which shows that
  // the writer drops the data instead of writing an empty array.
  FileBlockFromCM block{1, 2, json::SharedBytes(json::Bytes{9, 9, 9}), true, 3};
  EXPECT_EQ(content_member(block, write_file_block_from_cm_content),
            ",\"c\":{\"id\":1,\"file_num\":2,\"compressed\":true,\"conn_id\":3}");
  EXPECT_EQ(content_member(ReadJobInitResult{5, 6, true, 7, FileResultOk{}},
                           write_read_job_init_result_content),
            ",\"c\":{\"id\":5,\"file_num\":6,\"include_hidden\":true,\"conn_id\":7,"
            "\"result\":{\"Ok\":[]}}");
  EXPECT_EQ(
      content_member(FileReadError{-1, 2, "no \"such\" file", 4}, write_file_read_error_content),
      ",\"c\":{\"id\":-1,\"file_num\":2,\"err\":\"no \\\"such\\\" file\",\"conn_id\":4}");
  // 18446744073709551615 is the largest unsigned 64-bit value. It must come out with every digit,
  // which a detour through a double would not keep.
  EXPECT_EQ(content_member(FileDigestFromCM{1, 2, 18446744073709551615ull, 0, true, -9},
                           write_file_digest_from_cm_content),
            ",\"c\":{\"id\":1,\"file_num\":2,\"last_modified\":18446744073709551615,"
            "\"file_size\":0,\"is_resume\":true,\"conn_id\":-9}");
  EXPECT_EQ(content_member(AllFilesResult{1, 2, "/tmp/é", FileResultErr{"x"}},
                           write_all_files_result_content),
            ",\"c\":{\"id\":1,\"conn_id\":2,\"path\":\"/tmp/é\",\"result\":{\"Err\":\"x\"}}");
  // The bare result has no "c" wrapper, so this writer is called on the output directly instead of
  // through content_member.
  EXPECT_EQ(written([](json::Output& o) {
              write_file_result(o, FileResultOk{{1, 255}});
            }),
            "{\"Ok\":[1,255]}");
}

TEST(FileJobRecordsTest, WrittenRecords_ReadBackByBothPaths) {
  // Writes the value as a whole document, then expects that document to give the same value back.
  // The writer is passed in because each record type has its own function.
  auto round = [](const auto& codec, const auto& value, auto write) {
    std::string doc = written([&](json::Output& o) { write(o, value); });
    run_cases(codec, {{doc, value}});
  };
  round(kInit, ReadJobInitResult{-5, 6, true, 2147483647, FileResultOk{{0, 10, 255}}},
        write_read_job_init_result);
  round(kInit, ReadJobInitResult{0, 0, false, 0, FileResultErr{"line\nfeed \xE2\x82\xAC"}},
        write_read_job_init_result);
  // The data is left empty here because it is not written; a block holding bytes could not compare
  // equal after the trip.
  round(kBlock, FileBlockFromCM{1, 2, {}, true, 3}, write_file_block_from_cm);
  round(kDone, FileReadDone{1, 0, -3}, write_file_read_done);
  round(kError, FileReadError{1, 2, "", 3}, write_file_read_error);
  round(kDigest, FileDigestFromCM{1, 2, 3, 18446744073709551615ull, false, 4},
        write_file_digest_from_cm);
  round(kAll, AllFilesResult{1, 2, "/", FileResultOk{{1, 2, 3}}}, write_all_files_result);
}

// The last document repeats "data" with a string and then an object. Neither the type nor the
// repetition is an error, since skipped names are not checked for duplicates the way known fields
// are.
TEST(FileJobRecordsTest, FileBlock_DataNeverTravels) {
  // A "data" member in the JSON is an unknown member: the block stays empty.
  run_cases(
      kBlock,
      std::vector<Case<FileBlockFromCM>>{
          {R"({"id":1,"file_num":2,"compressed":true,"conn_id":3})",
           FileBlockFromCM{1, 2, {}, true, 3}},
          {R"({"id":1,"data":[1,2,3],"file_num":2,"compressed":true,"conn_id":3})",
           FileBlockFromCM{1, 2, {}, true, 3}},
          {R"({"id":1,"data":"not even bytes","file_num":2,"compressed":true,"conn_id":3,"data":{}})",
           FileBlockFromCM{1, 2, {}, true, 3}},
      });
}

TEST(FileJobRecordsTest, Documents_AcceptedOrRefused) {
  FileDigestFromCM digest{1, 2, 3, 4, true, 5};
  // Holds every field but the size, without braces, so that with_size can add the size last and
  // close the object. The id must stay first, as the cases below cut it out by position.
  const std::string fields =
      R"("id":1,"file_num":2,"last_modified":3,"is_resume":true,"conn_id":5)";
  auto with_size = [&](std::string v) { return "{" + fields + ",\"file_size\":" + v + "}"; };
  FileDigestFromCM max_size = digest;
  max_size.file_size = 18446744073709551615ull;
  // Calling substr(1) drops the opening brace so another member can be put in front, and
  // replace(1, 6, ...) swaps the six characters "id":1. The number cases separate two refusals: -1
  // for an unsigned field and 2147483648 for a 32-bit id are integers out of range, hence
  // InvalidValue, while 18446744073709551616, 1.5 and -0 do not count as integers at all and give
  // InvalidType. The 300-deep unknown member passes in the direct parser, which skips it, but
  // exceeds the nesting limit when buffered.
  run_cases(
      kDigest,
      std::vector<Case<FileDigestFromCM>>{
          {with_size("4"), digest},
          {R"( { "conn_id" : 5 , "is_resume" : true , "file_size" : 4 , "last_modified" : 3 ,
           "file_num" : 2 , "id" : 1 } )",
           digest},
          {R"({"x":{"y":[null]},)" + with_size("4").substr(1), digest},
          {with_size("18446744073709551615"), max_size},
          {"{\"pad\":" + nested_arrays(300) + "," + with_size("4").substr(1), digest, Only::Direct,
           ErrorCode::RecursionLimitExceeded},
          {with_size("-1"), std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {with_size("18446744073709551616"), std::nullopt, Only::Both, ErrorCode::InvalidType},
          {with_size("1.5"), std::nullopt, Only::Both, ErrorCode::InvalidType},
          {with_size("4").replace(1, 6, "\"id\":2147483648"), std::nullopt, Only::Both,
           ErrorCode::InvalidValue},
          {with_size("4").replace(1, 6, "\"id\":-0"), std::nullopt, Only::Both,
           ErrorCode::InvalidType},
          {"{\"id\":1," + with_size("4").substr(1), std::nullopt, Only::Both,
           ErrorCode::DuplicateField},
          {"{\"id\":1,\"file_num\":2,\"last_modified\":3,\"file_size\":4,\"is_resume\":true}",
           std::nullopt, Only::Both, ErrorCode::MissingField},
          {"{}", std::nullopt, Only::Both, ErrorCode::MissingField},
          {"[1,2,3,4,true,5]", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {"null", std::nullopt, Only::Both, ErrorCode::InvalidType},
      });
  // All six fields are absent, yet the message must name `id`, the first one, so the order in
  // which missing fields are reported is fixed too.
  auto empty = read_direct(kDigest, "{}");
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().message.find("`id`"), std::string::npos) << empty.error().message;
}

TEST(FileJobRecordsTest, ResultValues_AcceptedOrRefused) {
  run_cases(kResult, std::vector<Case<FileResult>>{
                         {R"({"Ok":[]})", FileResult(FileResultOk{})},
                         {R"( { "Ok" : [ 1 , 255 ] } )", FileResult(FileResultOk{{1, 255}})},
                         {R"({"Err":"x"})", FileResult(FileResultErr{"x"})},
                         {R"({"\u004fk":[7]})", FileResult(FileResultOk{{7}})},
                         {R"({"Ok":[256]})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
                         {R"({"Ok":"12"})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                         {R"({"Ok":null})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                         {R"({"Err":5})", std::nullopt, Only::Both, ErrorCode::InvalidType},
                         {R"("Ok")", std::nullopt, Only::Both},
                         {R"("Err")", std::nullopt, Only::Both},
                         {R"({})", std::nullopt, Only::Both},
                         {R"({"ok":[]})", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
                         {R"({"Ok":[],"Err":"x"})", std::nullopt, Only::Both},
                         {R"({"Ok":[],"Ok":[]})", std::nullopt, Only::Both},
                         {R"([])", std::nullopt, Only::Both, ErrorCode::InvalidType},
                         {R"(5)", std::nullopt, Only::Both, ErrorCode::InvalidType},
                         {R"(true)", std::nullopt, Only::Both, ErrorCode::InvalidType},
                         {R"(null)", std::nullopt, Only::Both, ErrorCode::InvalidType},
                     });
}

TEST(FileJobRecordsTest, ResultInsideRecords_RefusesTheRecord) {
  // Ends in a comma so that a result member can be appended directly; the last case below cuts
  // that comma off to close the object without one.
  const std::string head = R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,)";
  // The repeated "result" carries the same value twice and is still refused, so duplicates are
  // judged by name, not by content.
  run_cases(kInit, std::vector<Case<ReadJobInitResult>>{
                       {head + R"("result":{"Ok":[4]}})",
                        ReadJobInitResult{1, 2, false, 3, FileResultOk{{4}}}},
                       {head + R"("result":{"Ok":[4]},"result":{"Ok":[4]}})", std::nullopt,
                        Only::Both, ErrorCode::DuplicateField},
                       {head + R"("result":"Ok"})", std::nullopt, Only::Both},
                       {head.substr(0, head.size() - 1) + "}", std::nullopt, Only::Both,
                        ErrorCode::MissingField},
                   });
  // The members come in reverse order, which must not matter, and an empty error text is a valid
  // value.
  run_cases(kAll, std::vector<Case<AllFilesResult>>{
                      {R"({"path":"p","result":{"Err":""},"conn_id":2,"id":1})",
                       AllFilesResult{1, 2, "p", FileResultErr{""}}},
                      {R"({"path":"p","result":{},"conn_id":2,"id":1})", std::nullopt, Only::Both},
                      {R"({"path":"p","conn_id":2,"id":1})", std::nullopt, Only::Both,
                       ErrorCode::MissingField},
                  });
  // Records of only a few fields refuse the same shapes.
  run_cases(kDone,
            std::vector<Case<FileReadDone>>{
                {R"({"id":1,"file_num":0})", std::nullopt, Only::Both, ErrorCode::MissingField},
                {R"([1,0,-3])", std::nullopt, Only::Both, ErrorCode::InvalidType},
            });
  // A null text is refused as a wrong type; it is not taken as an empty string.
  run_cases(kError,
            std::vector<Case<FileReadError>>{
                {R"({"err":"e","id":1,"conn_id":3,"file_num":2})", FileReadError{1, 2, "e", 3}},
                {R"({"err":null,"id":1,"conn_id":3,"file_num":2})", std::nullopt, Only::Both,
                 ErrorCode::InvalidType},
            });
}

}  // namespace
