#pragma once

// The privacy-mode state (how privacy mode went off) and the content of
// Data::PrivacyModeState: [connection id, state, implementation key]. The state
// is an adjacently tagged enum of unit variants, written {"t":"OffByPeer"}; a
// bare string is not a state.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "libzandorix/ipc/records/privacy_mode_state_kind.hpp"
#include "libzandorix/ipc/records/record_io.hpp"

namespace libzandorix::ipc {

using privacy_mode::PrivacyModeState;

// (connection id, state, implementation key)
using PrivacyModeStateContent = std::tuple<std::int32_t, PrivacyModeState, std::string>;

LIBZANDORIX_IPC_RECORD_IO(PrivacyModeStateContent, privacy_mode_state)

qem_common::json::ReadResult<PrivacyModeState> parse_privacy_mode_state_value(
    qem_common::json::Reader& r);
qem_common::json::ReadResult<PrivacyModeState> read_privacy_mode_state_value(
    qem_common::json::Value&& v);
void write_privacy_mode_state_value(qem_common::json::Output& out, PrivacyModeState state);

}  // namespace libzandorix::ipc
