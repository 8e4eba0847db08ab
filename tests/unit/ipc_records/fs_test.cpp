/*
 * Checks the JSON form of a variant of file-system requests, an envelope with the variant's name
 * under "t" and its fields under "c". Exact texts pin down the writer, then every variant is
 * written and read back in four envelope shapes. Tables of good and bad documents go through a
 * direct text parser and a reader of buffered values; where the two disagree, the row names the
 * accepting path and the other one's error code. The last test covers message texts and the entry
 * points that take a variant number.
 */
#include "libzandorix/ipc/records/fs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using json::ErrorCode;
using libzandorix::ipc::FS;

// Both functions expect the whole envelope, tag included, not just the fields of one variant.
const Codec<FS> kCodec{libzandorix::ipc::parse_fs_content, libzandorix::ipc::read_fs_content};

std::string write(const FS& v) {
  return written([&](json::Output& o) { libzandorix::ipc::write_fs(o, v); });
}

FS read_dir(std::string dir, bool hidden) { return FS{FS::ReadDir{std::move(dir), hidden}}; }

TEST(FsRecordTest, Writer_ExactForms) {
  EXPECT_EQ(write(read_dir("/tmp", false)),
            R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})");
  // Each file entry is written as a two-element array of name and size, not as an object, so the
  // order of the pair carries the meaning.
  EXPECT_EQ(
      write(FS{FS::NewWrite{"/tmp/in", 3, 0, {{"a.txt", 12}, {"b", 0}}, true, 12, -1}}),
      R"({"t":"NewWrite","c":{"path":"/tmp/in","id":3,"file_num":0,"files":[["a.txt",12],["b",0]],"overwrite_detection":true,"total_size":12,"conn_id":-1}})");
  // Here the block bytes do travel in the JSON, as an array of numbers: 104 and 105.
  EXPECT_EQ(write(FS{FS::WriteBlock{3, 1, json::SharedBytes(json::Bytes{104, 105}), false}}),
            R"({"t":"WriteBlock","c":{"id":3,"file_num":1,"data":[104,105],"compressed":false}})");
  // This variant has no named fields, so its byte array stands directly under "c".
  EXPECT_EQ(write(FS{FS::SendConfirm{{8, 1}}}), R"({"t":"SendConfirm","c":[8,1]})");
  // Default values are written in full. Empty strings, empty lists, zeros and false all keep their
  // member, which matters because the reader refuses a document with a missing field.
  EXPECT_EQ(
      write(FS{FS::NewWrite{}}),
      R"({"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[],"overwrite_detection":false,"total_size":0,"conn_id":0}})");
  EXPECT_EQ(write(FS{FS::SendConfirm{}}), R"({"t":"SendConfirm","c":[]})");
  // As a member of another object, the request keeps its own envelope, so one "t" and "c" pair
  // sits inside the outer "c".
  EXPECT_EQ(written([](json::Output& o) {
              json::ObjectWriter obj(o, true);
              libzandorix::ipc::write_fs_content(obj, FS{FS::CancelWrite{7}});
            }),
            R"(,"c":{"t":"CancelWrite","c":{"id":7}})");
}

// One value of every variant, with texts that need escapes and extreme numbers.
std::vector<FS> every_variant() {
  // Mixes a quote, a backslash, a line feed, a control character and a non-ASCII letter. The space
  // after \x01 also ends the hex escape, which would otherwise take in any hex digits that follow.
  const std::string odd = "quote\" back\\ lf\n \x01 é";
  return {
      FS{FS::ReadEmptyDirs{odd, true}},
      FS{FS::ReadDir{"", false}},
      FS{FS::RemoveDir{"/x", -2147483648, true}},
      FS{FS::RemoveFile{"/y", 2147483647, -1}},
      FS{FS::CreateDir{"/z", 0}},
      FS{FS::NewWrite{odd, 1, 2, {{odd, 18446744073709551615ull}, {"", 0}}, true, 9, 3}},
      FS{FS::CancelWrite{-7}},
      FS{FS::WriteBlock{1, 2, json::SharedBytes(json::Bytes{0, 127, 255}), true}},
      FS{FS::WriteBlock{1, 2, {}, false}},
      FS{FS::WriteDone{4, 5}},
      FS{FS::WriteError{4, 5, odd}},
      FS{FS::WriteOffset{4, 5, 4294967295u}},
      FS{FS::CheckDigest{1, 2, 18446744073709551615ull, 0, true, false}},
      FS{FS::SendConfirm{{1, 2, 255}}},
      FS{FS::Rename{1, "/a", "b"}},
      FS{FS::ReadFile{"/f", 1, 2, true, 3, false}},
      FS{FS::CancelRead{1, 2}},
      FS{FS::SendConfirmForRead{1, 2, true, 7, 3}},
      FS{FS::ReadAllFiles{"/g", 1, false, 2}},
  };
}

TEST(FsRecordTest, EveryVariant_WrittenAndReadBackBothWays) {
  // The 19 values cover 18 variants, because WriteBlock appears both with data and without. A new
  // variant has to be added to the list by hand to be tested here.
  for (const FS& v : every_variant()) {
    std::string doc = write(v);
    // Cuts the content out of the written text. The tag comes first and holds no such sequence, so
    // the first match is the envelope's own "c"; adding 5 steps over the comma, quotes, letter and
    // colon. For {"t":"CancelWrite","c":{"id":-7}} this leaves {"id":-7}}, and pop_back then
    // removes the envelope's brace.
    std::string content = doc.substr(doc.find(",\"c\":") + 5);
    content.pop_back();
    // The name is looked up by the index of the active alternative, so kNames must list the names
    // in the order of the variant's types.
    std::string name(FS::kNames[v.value.index()]);
    // With the content ahead of the tag, its type is not yet known, so even the direct parser has
    // to hold it until the name arrives.
    run_cases(kCodec, {
                          {doc, v},
                          // Content first, the tag as a one-member object, the array form.
                          {"{\"c\":" + content + ",\"t\":\"" + name + "\"}", v},
                          {"{\"t\":{\"" + name + "\":null},\"c\":" + content + "}", v},
                          {"[\"" + name + "\"," + content + "]", v},
                      });
  }
}

TEST(FsRecordTest, Envelope_AcceptedOrRefused) {
  FS rd = read_dir("/", false);
  const std::string c = R"({"dir":"/","include_hidden":false})";
  run_cases(
      kCodec,
      std::vector<Case<FS>>{
          {R"({"t":"ReadDir","c":)" + c + "}", rd},
          {R"({"c":)" + c + R"(,"t":"ReadDir"})", rd},
          {" \t\r\n{ \"x\" : [ {} , null ] ,\n\"t\" :\t\"ReadDir\" , \"c\" : " + c +
               " , \"y\":1 }\n",
           rd},
          {R"(["ReadDir",)" + c + "]", rd},
          {R"([1,)" + c + "]", rd, Only::Buffered, ErrorCode::InvalidType},
          {R"([18,{}])", std::nullopt, Only::Both},
          {R"(["ReadDir"])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"([])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"(["ReadDir",)" + c + ",1]", std::nullopt, Only::Both},
          {R"(["ReadDir",)" + c + ",]", std::nullopt, Only::Both},
          {R"({"t":{"ReadDir":null},"c":)" + c + "}", rd},
          {R"({"t":{"ReadDir":{}},"c":)" + c + "}", rd, Only::Buffered, ErrorCode::InvalidType},
          {R"({"t":{},"c":)" + c + "}", std::nullopt, Only::Both},
          {R"({"t":5,"c":)" + c + "}", std::nullopt, Only::Both},
          {R"({"t":{"ReadDir":null,"x":null},"c":)" + c + "}", std::nullopt, Only::Both},
          {R"({})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"c":)" + c + "}", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"ReadDir"})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"ReadDir","c":)" + c + R"(,"t":"ReadDir"})", std::nullopt, Only::Both,
           ErrorCode::DuplicateField},
          {R"({"t":"ReadDir","c":)" + c + R"(,"c":)" + c + "}", std::nullopt, Only::Both,
           ErrorCode::DuplicateField},
          {R"({"t":"readdir","c":)" + c + "}", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"({"\u0074":"ReadDir","\u0063":)" + c + "}", rd},
          {"null", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {"\"ReadDir\"", std::nullopt, Only::Both, ErrorCode::InvalidType},
          // A passed-over member may nest deeper than any parsed value; the same
          // value as buffered content runs out of nesting budget.
          {"{\"x\":" + nested_arrays(200) + R"(,"t":"ReadDir","c":)" + c + "}", rd, Only::Direct,
           ErrorCode::RecursionLimitExceeded},
          {"{\"c\":{\"x\":" + nested_arrays(200) +
               R"(,"dir":"/","include_hidden":false},"t":"ReadDir"})",
           std::nullopt, Only::Both, ErrorCode::RecursionLimitExceeded},
      });
}

TEST(FsRecordTest, Fields_AcceptedOrRefused) {
  // Members called "t" and "c" inside the content are plain unknown members there and do not
  // disturb the envelope. A string is accepted for the data of a block, "hi" giving the bytes 104
  // and 105, yet refused as the content of SendConfirm. Numbers are strict: 7.0 is a wrong type
  // even though it is whole, and 4294967296 is one past what offset_blk can hold. Booleans take
  // neither 1 nor "true".
  run_cases(
      kCodec,
      std::vector<Case<FS>>{
          {R"({"t":"CancelWrite","x":[1,2],"c":{"id":7,"t":"ignored","c":[1]}})",
           FS{FS::CancelWrite{7}}},
          {R"({"t":"CancelWrite","c":[7]})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"CancelWrite","c":null})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"CancelWrite","c":{}})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"CancelWrite","c":{"id":7,"id":8}})", std::nullopt, Only::Both,
           ErrorCode::DuplicateField},
          {R"({"t":"CancelWrite","c":{"id":-1}})", FS{FS::CancelWrite{-1}}},
          {R"({"t":"CancelWrite","c":{"id":2147483648}})", std::nullopt, Only::Both,
           ErrorCode::InvalidValue},
          {R"({"t":"CancelWrite","c":{"id":-0}})", std::nullopt, Only::Both,
           ErrorCode::InvalidType},
          {R"({"t":"CancelWrite","c":{"id":7.0}})", std::nullopt, Only::Both,
           ErrorCode::InvalidType},
          {R"({"t":"CancelWrite","c":{"id":1.0}})", std::nullopt, Only::Both,
           ErrorCode::InvalidType},
          {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[]}})", std::nullopt, Only::Both,
           ErrorCode::MissingField},
          {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"hi","compressed":false}})",
           FS{FS::WriteBlock{1, 0, json::SharedBytes(json::Bytes{104, 105}), false}}},
          {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[256],"compressed":false}})",
           std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":5,"compressed":false}})",
           std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"ReadDir","c":{"dir":"/","include_hidden":"true"}})", std::nullopt, Only::Both,
           ErrorCode::InvalidType},
          {R"({"t":"ReadDir","c":{"dir":"/","include_hidden":1}})", std::nullopt, Only::Both,
           ErrorCode::InvalidType},
          {R"({"t":"ReadDir","c":{"dir":"/","dir":"/x","include_hidden":false}})", std::nullopt,
           Only::Both, ErrorCode::DuplicateField},
          {R"({"t":"ReadDir","c":{}})", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}})", std::nullopt,
           Only::Both, ErrorCode::InvalidValue},
          {R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":-1,"last_modified":0,"is_upload":true,"is_resume":true}})",
           std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"({"t":"SendConfirm","c":[1,2,255]})", FS{FS::SendConfirm{{1, 2, 255}}}},
          {R"({"t":"SendConfirm","c":"abc"})", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"({"t":"SendConfirm","c":[256]})", std::nullopt, Only::Both, ErrorCode::InvalidValue},
          {R"({"t":"SendConfirm","c":{}})", std::nullopt, Only::Both, ErrorCode::InvalidType},
      });
}

TEST(FsRecordTest, FileList_AcceptedOrRefused) {
  // Places the given JSON as the file list of an otherwise valid request, so that a refusal can
  // come from the list alone.
  auto doc = [](std::string files) {
    return R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":)" + files +
           R"(,"overwrite_detection":false,"total_size":1,"conn_id":0}})";
  };
  // Its other fields must match the constants in doc above, or the accepted cases would fail for
  // reasons unrelated to the list.
  auto value = [](std::vector<FS::FileEntry> files) {
    return FS{FS::NewWrite{"p", 1, 0, std::move(files), false, 1, 0}};
  };
  // An entry must be an array of exactly a string and an unsigned 64-bit integer. Objects are
  // refused even when their members look right, and a comma after the last entry is an error.
  run_cases(kCodec, std::vector<Case<FS>>{
                        {doc("[]"), value({})},
                        {doc(R"([["a",1]])"), value({{"a", 1}})},
                        {doc(R"([ [ "a" , 1 ] , [ "b\u00e9" , 18446744073709551615 ] ])"),
                         value({{"a", 1}, {"bé", 18446744073709551615ull}})},
                        {doc(R"([["a",1,2]])"), std::nullopt, Only::Both},
                        {doc(R"([["a"]])"), std::nullopt, Only::Both, ErrorCode::InvalidLength},
                        {doc(R"([[]])"), std::nullopt, Only::Both, ErrorCode::InvalidLength},
                        {doc(R"([{"a":1}])"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                        {doc(R"([{"name":"a","size":1}])"), std::nullopt, Only::Both,
                         ErrorCode::InvalidType},
                        {doc(R"([[1,1]])"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                        {doc(R"([["a",-1]])"), std::nullopt, Only::Both, ErrorCode::InvalidValue},
                        {doc(R"([["a",1.5]])"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                        {doc(R"({})"), std::nullopt, Only::Both, ErrorCode::InvalidType},
                        {doc(R"([["a",1],])"), std::nullopt, Only::Both},
                    });
  // Surplus elements differ only in how they are refused.
  auto d = read_direct(kCodec, doc(R"([["a",1,2]])"));
  // The direct parser meets the third element where the closing bracket should be and reports
  // trailing characters. The buffered reader already has the whole array, so it can give the real
  // length, 3.
  auto b = read_buffered(kCodec, doc(R"([["a",1,2]])"));
  ASSERT_FALSE(d.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(d.error().code, ErrorCode::TrailingCharacters);
  EXPECT_EQ(b.error().code, ErrorCode::InvalidLength);
  EXPECT_NE(b.error().message.find("invalid length 3, expected 2 elements in sequence"),
            std::string::npos)
      << b.error().message;
}

TEST(FsRecordTest, Errors_NameTheExpectation) {
  // Pairs a document with a fragment of the expected message. Matching a fragment leaves room for
  // other text around it, and for the rest of the long list of variant names.
  struct Row {
    const char* doc;
    const char* text;
  };
  for (const Row& row : {
           Row{R"({"t":"CancelWrite","c":[7]})", "expected struct variant FS::CancelWrite"},
           Row{R"(null)", "invalid type: null, expected adjacently tagged enum FS"},
           Row{R"({"t":"readdir","c":{}})",
               "unknown variant `readdir`, expected one of `ReadEmptyDirs`, `ReadDir`"},
           Row{R"({"t":"ReadDir","c":{}})", "missing field `dir`"},
           Row{R"(["ReadDir"])", "invalid length 1, expected adjacently tagged enum FS"},
       }) {
    // These rows run on the direct path alone; the buffered path gets its own check below.
    auto d = read_direct(kCodec, row.doc);
    ASSERT_FALSE(d.has_value()) << row.doc;
    EXPECT_NE(d.error().message.find(row.text), std::string::npos) << d.error().message;
  }
  // Number tags are read as variant indexes just on the buffered path, so the message with the
  // valid range has to be tested there.
  auto b = read_buffered(kCodec, "[18,{}]");
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message.find("variant index 0 <= i < 18"), std::string::npos);
  // The field reader of buffered content, by variant number.
  json::Reader r(R"({"id":3})");
  // Builds the value that the buffered field reader consumes. No envelope is present: the number 6
  // passed below selects CancelWrite, which is seventh when counting from zero.
  auto tree = r.parse_value();
  ASSERT_TRUE(tree.has_value());
  auto v = libzandorix::ipc::read_fs_fields_content(6, std::move(*tree));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, FS{FS::CancelWrite{3}});
  // The direct counterpart takes the same fields as text and accepts the spaces before them.
  json::Reader text(R"( {"id":3} )");
  auto p = libzandorix::ipc::parse_fs_fields(6, text);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, FS{FS::CancelWrite{3}});
  // A fresh reader is needed because the previous one has already moved past its text.
  json::Reader other(R"({"id":3})");
  // With 18 variants the last valid number is 17. A number out of range must come back as an error
  // on both paths, not reach an alternative that does not exist.
  EXPECT_FALSE(libzandorix::ipc::parse_fs_fields(18, other).has_value());
  EXPECT_FALSE(libzandorix::ipc::read_fs_fields_content(18, json::Value()).has_value());
}

}  // namespace
