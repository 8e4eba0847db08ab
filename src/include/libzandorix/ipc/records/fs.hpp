/*
 * Models a file-transfer request or report as one of eighteen plain structs held in the variant
 * inside FS. The position of a struct in FS::Value is the variant number, which also indexes the
 * table of wire names and is the argument that parse_fs_fields and read_fs_fields_content use to
 * pick the struct to fill. The first of these reads straight from the text, the second converts
 * content that was buffered earlier. The structs hold data only, so keeping related fields
 * consistent is up to the code that fills them.
 */
#pragma once

// The content of Data::FS: one request or report of the file-transfer protocol
// between the product's processes. An adjacently tagged enum {"t": variant,
// "c": content}: seventeen struct variants whose content is an object of named
// fields, and SendConfirm, whose content is a byte array. No field is optional
// and none has a default.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libzandorix/ipc/records/record_io.hpp"
#include "qem_common/json/shared_bytes.hpp"
#include "qem_common/json/values.hpp"

namespace libzandorix::ipc {

namespace fs_variants {

// A file of a write job: its name and size.
using FileEntry = std::pair<std::string, std::uint64_t>;

// The initialisers here and below only give a struct built in code defined values. They are not
// wire defaults: a message that lacks include_hidden is not to be read as false.
struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadEmptyDirs&) const = default;
};
// Has the same fields as ReadEmptyDirs but must remain a separate type, since the type is what
// tells the two requests apart.
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::vector<FileEntry> files;
  bool overwrite_detection = false;
  // Carried as a value of its own and not computed from files: for entries of 10 and 20 bytes,
  // whoever builds the request has to set the total as well.
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  std::int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  qem_common::json::SharedBytes data;
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Unsigned 32 bits, unlike the 64-bit file sizes, so nothing above 4294967295 fits.
  std::uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
// file_size comes before last_modified here, while FileDigestFromCM has them the other way round.
// Both are 64-bit integers, so a swapped positional initialiser compiles: {1, 0, 500, 1700} means
// size 500. Prefer setting them by name.
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
// The one variant without named fields on the wire; value is the whole content.
struct SendConfirm {
  qem_common::json::Bytes value;
  bool operator==(const SendConfirm&) const = default;
};
// Here id comes first, whereas RemoveFile and CreateDir start with path. The two strings can be
// swapped without a compile error.
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
// Carries conn_id beside id, which CancelWrite does not.
struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
// skip and offset_blk are both present in each value, so one with skip set still carries an
// offset.
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};

}  // namespace fs_variants

// The aliases make FS::ReadDir and fs_variants::ReadDir the same type, so either spelling works
// with std::get on value.
struct FS {
  using FileEntry = fs_variants::FileEntry;

  using ReadEmptyDirs = fs_variants::ReadEmptyDirs;
  using ReadDir = fs_variants::ReadDir;
  using RemoveDir = fs_variants::RemoveDir;
  using RemoveFile = fs_variants::RemoveFile;
  using CreateDir = fs_variants::CreateDir;
  using NewWrite = fs_variants::NewWrite;
  using CancelWrite = fs_variants::CancelWrite;
  using WriteBlock = fs_variants::WriteBlock;
  using WriteDone = fs_variants::WriteDone;
  using WriteError = fs_variants::WriteError;
  using WriteOffset = fs_variants::WriteOffset;
  using CheckDigest = fs_variants::CheckDigest;
  using SendConfirm = fs_variants::SendConfirm;
  using Rename = fs_variants::Rename;
  using ReadFile = fs_variants::ReadFile;
  using CancelRead = fs_variants::CancelRead;
  using SendConfirmForRead = fs_variants::SendConfirmForRead;
  using ReadAllFiles = fs_variants::ReadAllFiles;

  using Value =
      std::variant<ReadEmptyDirs, ReadDir, RemoveDir, RemoveFile, CreateDir, NewWrite, CancelWrite,
                   WriteBlock, WriteDone, WriteError, WriteOffset, CheckDigest, SendConfirm, Rename,
                   ReadFile, CancelRead, SendConfirmForRead, ReadAllFiles>;
  // Starts as a ReadEmptyDirs with an empty dir, number 0. A ReadDir has index 1, a SendConfirm 12
  // and a ReadAllFiles 17.
  Value value;

  static constexpr std::string_view kEnumName = "FS";
  // Must list the names in the order of Value. A nineteenth name would not compile, but a missing
  // one would leave an empty last entry and two swapped ones would label each other's content.
  static constexpr std::array<std::string_view, 18> kNames = {
      "ReadEmptyDirs",      "ReadDir",     "RemoveDir",   "RemoveFile",
      "CreateDir",          "NewWrite",    "CancelWrite", "WriteBlock",
      "WriteDone",          "WriteError",  "WriteOffset", "CheckDigest",
      "SendConfirm",        "Rename",      "ReadFile",    "CancelRead",
      "SendConfirmForRead", "ReadAllFiles"};

  bool operator==(const FS&) const = default;
};

LIBZANDORIX_IPC_RECORD_IO(FS, fs)

// The content of a given variant (0 to 17) read from the text at the reader's
// position.
qem_common::json::ReadResult<FS> parse_fs_fields(std::size_t variant, qem_common::json::Reader& r);
// The FS value of a given variant (0 to 17) converted from buffered content.
qem_common::json::ReadResult<FS> read_fs_fields_content(std::size_t variant,
                                                        qem_common::json::Value&& v);

}  // namespace libzandorix::ipc
