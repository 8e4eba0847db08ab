#pragma once

// The application name and organisation from which every on-disk and local name is
// built, and the rules that turn them into the configuration, log and IPC paths.
// Nothing here creates a directory or touches a file; an unusable environment
// (no home directory) shows as an empty path. `Config`'s static path members
// forward here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qem_common::config {

inline constexpr std::string_view kDefaultAppName = "Zandorix";
inline constexpr std::string_view kDefaultOrg = "com.tindrak";

// APP_NAME: "Zandorix" until the custom-client configuration replaces it at start-up.
// Readers get a copy taken under the shared lock.
std::string app_name();
void set_app_name(std::string name);

// ORG: "com.tindrak"; nothing changes it.
std::string org();

namespace paths {

// HOME when set and not empty, else the home field of the real user's database
// entry when not empty, else nothing.
std::optional<std::filesystem::path> home_dir();

// <home>/Library/Preferences/<org>.<app name>, spaces in both names turned into "-"
// (every "Application Support" in the whole path becomes "Preferences"); nothing
// without a home directory.
std::optional<std::filesystem::path> config_dir();

// `p` under the configuration directory; `p` alone when it begins with "/"; the empty
// path without a configuration directory.
std::filesystem::path path(const std::filesystem::path& p);

// The record file of `suffix`: path(APP_NAME + suffix) with ".toml" appended.
std::filesystem::path file_path(std::string_view suffix);

// ".toml" appended to the file name (Zandorix2 -> Zandorix2.toml, a.b -> a.b.toml);
// a path without a file name (empty, "..", the root) is returned unchanged.
std::filesystem::path with_toml_extension(const std::filesystem::path& p);

// <home>/Library/Logs/<app name>, or the empty path without a home directory.
std::filesystem::path log_dir();

// "/tmp/<app name>-service" for the protected postfixes ("_service" exactly, or any
// beginning "_uinput_"), else "/tmp/<app name>-<uid>".
std::string ipc_dir(std::uint32_t uid, std::string_view postfix);

// ipc_dir(effective uid, postfix) + "/ipc" + postfix.
std::string ipc_path(std::string_view postfix);

// True for the postfixes served in the root service's protected directory.
bool is_protected_postfix(std::string_view postfix);

}  // namespace paths

}  // namespace qem_common::config
