#pragma once

// What the IPC handler uses of privacy mode: switching the back end and turning it
// off. Privacy mode is not built yet, so no back end is ever registered: a switch
// changes nothing and a turn-off finds nothing to turn off (both logged at debug).

#include <cstdint>
#include <optional>
#include <string_view>

#include "libzandorix/ipc/data_nested.hpp"
#include "qem_common/error.hpp"

namespace libzandorix::privacy_mode {

// Replaces the current back end with the one registered under `impl_key` when its
// key differs; an unknown key leaves the current one in place.
void switch_backend(std::string_view impl_key);

// The current back end's turn-off for `conn_id` and `state`, or nothing when no
// back end exists.
std::optional<qem_common::Result<bool>> turn_off_for_conn(
    std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state);

}  // namespace libzandorix::privacy_mode
