#pragma once

// The launchd property lists of the daemon and the agent, written from templates
// compiled into the executable (`--write-plists`). Nothing here loads, unloads or
// restarts a job.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"

namespace libzandorix::platform::macos {

struct EmbeddedFile {
  std::string_view name;
  std::string_view contents;
};

// The five compiled-in files, in table order: agent.plist, daemon.plist,
// install.scpt, uninstall.scpt, update.scpt.
std::span<const EmbeddedFile> embedded_files();

// Contents of the file named exactly `name`, or nothing.
std::optional<std::string_view> get_embedded_file(std::string_view name);

// The running main bundle's identifier, or nothing when the executable is not in a
// bundle that names one.
std::optional<std::string> main_bundle_identifier();
// Tests: fixes the identifier main_bundle_identifier() answers (nothing: no
// bundle); reset_main_bundle_identifier() goes back to asking the bundle.
void set_main_bundle_identifier(std::optional<std::string> identifier);
void reset_main_bundle_identifier();

// Rewrites the default product names of a template for the installed bundle and
// the application name.
std::string correct_app_name(std::string_view text);

// Writes `contents` beside `target` and renames it over the target, so the target
// holds either its old or its complete new contents. Mode 0644.
qem_common::Result<void> write_file_atomically(const std::string& target,
                                               std::string_view contents);

std::string daemon_plist_path();
std::string agent_plist_path();

// Writes the daemon's list, then the agent's.
qem_common::Result<void> write_plists();

}  // namespace libzandorix::platform::macos
