// Content hooks of the enums nested in Data. Placeholders until the nested-records
// work fills them: every content is refused and the writers write null.

#include "libzandorix/ipc/data_nested.hpp"

#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

// #Type puts the spelling of the type into the error, so FS gives "no reader for FS content". The
// parse function reports through its Reader, while the read function has none and returns the bare
// error. Both fail before looking at the content.
#define LIBZANDORIX_IPC_PENDING_HOOKS(Type, stem)                                  \
  json::ReadResult<Type> parse_##stem##_content(json::Reader& r) {                 \
    return r.fail(json::custom_error("no reader for " #Type " content"));          \
  }                                                                                \
  json::ReadResult<Type> read_##stem##_content(json::Value&&) {                    \
    return std::unexpected(json::custom_error("no reader for " #Type " content")); \
  }                                                                                \
  void write_##stem(json::Output& out, const Type&) { json::write_null(out); }

// The stem has to be the one data.cpp gives its codecs: fs makes parse_fs_content, read_fs_content
// and write_fs, which FSCodec calls. The type name only affects signatures and the error text.
LIBZANDORIX_IPC_PENDING_HOOKS(FS, fs)
LIBZANDORIX_IPC_PENDING_HOOKS(DataKeyboard, keyboard)
LIBZANDORIX_IPC_PENDING_HOOKS(DataKeyboardResponse, keyboard_response)
LIBZANDORIX_IPC_PENDING_HOOKS(DataMouse, mouse)
LIBZANDORIX_IPC_PENDING_HOOKS(DataControl, control)
LIBZANDORIX_IPC_PENDING_HOOKS(DataPortableService, portable_service)
LIBZANDORIX_IPC_PENDING_HOOKS(PrivacyModeStateContent, privacy_mode_state)
LIBZANDORIX_IPC_PENDING_HOOKS(WhiteboardContent, whiteboard)

}  // namespace libzandorix::ipc
