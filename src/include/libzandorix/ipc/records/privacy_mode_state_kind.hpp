#pragma once

// How privacy mode went off: what a back end is told when it is turned off, and
// what the IPC record of the same name carries (privacy_mode_state.hpp beside it).

#include <array>
#include <cstdint>
#include <string_view>

namespace libzandorix::privacy_mode {

enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };
inline constexpr std::array<std::string_view, 3> kPrivacyModeStateNames = {
    "OffSucceeded", "OffByPeer", "OffUnknown"};

}  // namespace libzandorix::privacy_mode
