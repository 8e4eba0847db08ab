#pragma once

// Process-wide values of the device identity that the custom-client configuration
// fills and the identity record reads.

#include "qem_common/config/settings.hpp"

namespace qem_common::config {

// Preset values of the custom-client configuration (its top-level string entries;
// "password" and "salt" are the preset permanent password).
SettingsMap& CLIENT_PRESET_SETTINGS();

namespace test_hooks {
// Puts the identity state back to how a new process starts: CONFIG is initialised
// again at next use, the key-pair and trusted-device caches are empty, no preset is
// set, the one-time password is made again at next use. Waits for pending key-pair
// stores first. Tests only.
void reset_identity_state();
}  // namespace test_hooks

}  // namespace qem_common::config
