#pragma once

// The records with named fields carried by Data (the login announcement and the
// file-job results) and the switch-sides UUID tuple, with the reader and writer
// hooks of their JSON form. The records work fills the hooks in
// src/ipc/data_records.cpp; until then they refuse every content and write null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/shared_bytes.hpp"
#include "qem_common/json/value.hpp"

namespace libzandorix::ipc {

struct Login {
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool operator==(const Login&) const = default;
};

// The outcome of a file job: the bytes on success, the error text on failure.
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

enum class SwitchSidesUuidAction : std::uint8_t { Check, Consume };

struct SwitchSidesUuid {
  std::string uuid;
  std::string peer_id;
  SwitchSidesUuidAction action = SwitchSidesUuidAction::Check;
  std::optional<bool> answer;
  bool operator==(const SwitchSidesUuid&) const = default;
};

// Hooks: parse_* reads from the text (the reader stands before the value),
// read_*_content converts the buffered content, write_* appends the value.
#define LIBZANDORIX_IPC_CONTENT_HOOKS(Type, stem)                                         \
  qem_common::json::ReadResult<Type> parse_##stem##_content(qem_common::json::Reader& r); \
  qem_common::json::ReadResult<Type> read_##stem##_content(qem_common::json::Value&& v);  \
  void write_##stem(qem_common::json::Output& out, const Type& v);

LIBZANDORIX_IPC_CONTENT_HOOKS(Login, login)
LIBZANDORIX_IPC_CONTENT_HOOKS(ReadJobInitResult, read_job_init_result)
LIBZANDORIX_IPC_CONTENT_HOOKS(FileBlockFromCM, file_block_from_cm)
LIBZANDORIX_IPC_CONTENT_HOOKS(FileReadDone, file_read_done)
LIBZANDORIX_IPC_CONTENT_HOOKS(FileReadError, file_read_error)
LIBZANDORIX_IPC_CONTENT_HOOKS(FileDigestFromCM, file_digest_from_cm)
LIBZANDORIX_IPC_CONTENT_HOOKS(AllFilesResult, all_files_result)
LIBZANDORIX_IPC_CONTENT_HOOKS(SwitchSidesUuid, switch_sides_uuid)

}  // namespace libzandorix::ipc
