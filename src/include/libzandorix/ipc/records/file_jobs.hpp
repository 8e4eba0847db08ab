#pragma once

// The results of file reads that one process performs for another, the contents
// of Data::ReadJobInitResult, FileBlockFromCM, FileReadDone, FileReadError,
// FileDigestFromCM and AllFilesResult. Each is an object with its fields in
// declaration order; readers take an object only, every written field exactly
// once, other members passed over. The data block of FileBlockFromCM never
// travels in the JSON: it is not written, and a reader leaves it empty.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "libzandorix/ipc/records/record_io.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/shared_bytes.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

// The outcome of a file job: the bytes on success, the error text on failure;
// written {"Ok":[...]} or {"Err":"..."}.
struct FileResultOk {
  std::vector<std::uint8_t> bytes;
  bool operator==(const FileResultOk&) const = default;
};
struct FileResultErr {
  std::string text;
  bool operator==(const FileResultErr&) const = default;
};
using FileResult = std::variant<FileResultOk, FileResultErr>;

struct ReadJobInitResult {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  FileResult result;
  bool operator==(const ReadJobInitResult&) const = default;
};
struct FileBlockFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  qem_common::json::SharedBytes data;  // never part of the JSON
  bool compressed = false;
  std::int32_t conn_id = 0;
  bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  bool operator==(const FileReadError&) const = default;
};
struct FileDigestFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t last_modified = 0;
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  FileResult result;
  bool operator==(const AllFilesResult&) const = default;
};

// The result value: an object with exactly one member, "Ok" with a byte array or
// "Err" with a string.
qem_common::json::ReadResult<FileResult> parse_file_result(qem_common::json::Reader& r);
qem_common::json::ReadResult<FileResult> read_file_result(qem_common::json::Value&& v);
void write_file_result(qem_common::json::Output& out, const FileResult& v);

// The entry points of each record (record_io.hpp).
LIBZANDORIX_IPC_RECORD_IO(ReadJobInitResult, read_job_init_result)
LIBZANDORIX_IPC_RECORD_IO(FileBlockFromCM, file_block_from_cm)
LIBZANDORIX_IPC_RECORD_IO(FileReadDone, file_read_done)
LIBZANDORIX_IPC_RECORD_IO(FileReadError, file_read_error)
LIBZANDORIX_IPC_RECORD_IO(FileDigestFromCM, file_digest_from_cm)
LIBZANDORIX_IPC_RECORD_IO(AllFilesResult, all_files_result)

}  // namespace libzandorix::ipc
