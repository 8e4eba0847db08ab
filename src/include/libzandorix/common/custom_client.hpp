#pragma once

// The signed custom-client configuration: custom.txt in the bundle's resources
// (<folder of the executable>/../Resources/custom.txt), standard Base64 of an
// Ed25519 signed message (64-byte signature, then the message) whose message is one
// JSON object. Its entries rename the application ("app-name"), fill the default and
// override settings maps ("default-settings", "override-settings") and the presets
// (every other string entry). It runs once at start-up, before logging exists, and
// nothing of it is written back to disk.

#include <filesystem>
#include <string>
#include <string_view>

#include "qem_common/config/settings.hpp"
#include "qem_common/json/value.hpp"

namespace libzandorix::common {

// Display settings that a deployment presets; filled here, read by other programs
// of the product.
qem_common::config::SettingsMap& DEFAULT_DISPLAY_SETTINGS();
qem_common::config::SettingsMap& OVERRIDE_DISPLAY_SETTINGS();

// Finds custom.txt beside the running executable and applies it.
void load_custom_client();
// The same for the executable at `executable` (its folder is where the search
// starts).
void load_custom_client_from(const std::filesystem::path& executable);
// The same, verified with another key (standard Base64 of 32 bytes).
void load_custom_client_from(const std::filesystem::path& executable,
                             std::string_view public_key_base64);

// Checks and applies the trimmed text of custom.txt with the built-in verification
// key. Each failure logs one error and changes nothing.
void read_custom_client(std::string_view text);
// The same with another verification key (standard Base64 of 32 bytes).
void read_custom_client(std::string_view text, std::string_view public_key_base64);

// The four key tables: normalised form ("_" replaced by "-") to the listed form.
struct CustomKeyTables {
  qem_common::config::OptionMap display;
  qem_common::config::OptionMap local;
  qem_common::config::OptionMap general;
  qem_common::config::OptionMap builtin;
};
const CustomKeyTables& custom_key_tables();

// Stores the string entries of `settings` (the object of "default-settings", or of
// "override-settings" when `override_maps`) into the maps, in ascending byte order
// of the keys: a listed key into its own map under its listed form, any other key
// under both its "_" and its "-" form into the display, local, general and built-in
// maps. Anything but a non-empty object stores nothing.
void store_custom_settings(const qem_common::json::Value& settings, const CustomKeyTables& tables,
                           bool override_maps);

}  // namespace libzandorix::common
