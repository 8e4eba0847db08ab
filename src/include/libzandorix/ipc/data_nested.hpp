#pragma once

// The enums nested in Data (file-transfer requests, keyboard, mouse and display
// control, portable-service messages, privacy-mode states, whiteboard events) and
// the reader and writer hooks of their JSON form.
//
// The types here are placeholders: the nested-records work replaces each with its
// full definition and fills the hooks in src/ipc/data_nested.cpp, building them on
// qem_common/json/tagged.hpp. Until then the hooks refuse every content and write null.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "libzandorix/ipc/data_records.hpp"  // LIBZANDORIX_IPC_CONTENT_HOOKS
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"

namespace libzandorix::ipc {

struct FS {
  bool operator==(const FS&) const = default;
};
struct DataKeyboard {
  bool operator==(const DataKeyboard&) const = default;
};
struct DataKeyboardResponse {
  bool operator==(const DataKeyboardResponse&) const = default;
};
struct DataMouse {
  bool operator==(const DataMouse&) const = default;
};
struct DataControl {
  bool operator==(const DataControl&) const = default;
};
struct DataPortableService {
  bool operator==(const DataPortableService&) const = default;
};
struct CustomEvent {
  bool operator==(const CustomEvent&) const = default;
};
enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

// The content of Data::PrivacyModeState: (connection id, state, implementation key).
using PrivacyModeStateContent = std::tuple<std::int32_t, PrivacyModeState, std::string>;
// The content of Data::Whiteboard: (id, event).
using WhiteboardContent = std::pair<std::string, CustomEvent>;

LIBZANDORIX_IPC_CONTENT_HOOKS(FS, fs)
LIBZANDORIX_IPC_CONTENT_HOOKS(DataKeyboard, keyboard)
LIBZANDORIX_IPC_CONTENT_HOOKS(DataKeyboardResponse, keyboard_response)
LIBZANDORIX_IPC_CONTENT_HOOKS(DataMouse, mouse)
LIBZANDORIX_IPC_CONTENT_HOOKS(DataControl, control)
LIBZANDORIX_IPC_CONTENT_HOOKS(DataPortableService, portable_service)
LIBZANDORIX_IPC_CONTENT_HOOKS(PrivacyModeStateContent, privacy_mode_state)
LIBZANDORIX_IPC_CONTENT_HOOKS(WhiteboardContent, whiteboard)

}  // namespace libzandorix::ipc
