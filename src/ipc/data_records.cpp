// Content hooks of the records carried by Data. Placeholders until the records
// work fills them: every content is refused and the writers write null.

#include "libzandorix/ipc/data_records.hpp"

#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

// Every use defines three functions in the namespace shared with data_nested.cpp. A pair of type
// and stem may therefore stand in only one of the two files, or the linker finds the functions
// defined twice.
#define LIBZANDORIX_IPC_PENDING_HOOKS(Type, stem)                                  \
  json::ReadResult<Type> parse_##stem##_content(json::Reader& r) {                 \
    return r.fail(json::custom_error("no reader for " #Type " content"));          \
  }                                                                                \
  json::ReadResult<Type> read_##stem##_content(json::Value&&) {                    \
    return std::unexpected(json::custom_error("no reader for " #Type " content")); \
  }                                                                                \
  void write_##stem(json::Output& out, const Type&) { json::write_null(out); }

// LoginCodec in data.cpp reaches these functions, so a Login message gets as far as its tag and
// then fails with "no reader for Login content". That error goes back unchanged through the row's
// failure() call to the caller of decode_message.
LIBZANDORIX_IPC_PENDING_HOOKS(Login, login)
LIBZANDORIX_IPC_PENDING_HOOKS(ReadJobInitResult, read_job_init_result)
LIBZANDORIX_IPC_PENDING_HOOKS(FileBlockFromCM, file_block_from_cm)
LIBZANDORIX_IPC_PENDING_HOOKS(FileReadDone, file_read_done)
LIBZANDORIX_IPC_PENDING_HOOKS(FileReadError, file_read_error)
LIBZANDORIX_IPC_PENDING_HOOKS(FileDigestFromCM, file_digest_from_cm)
LIBZANDORIX_IPC_PENDING_HOOKS(AllFilesResult, all_files_result)
LIBZANDORIX_IPC_PENDING_HOOKS(SwitchSidesUuid, switch_sides_uuid)

}  // namespace libzandorix::ipc
