#pragma once

// The second half of an update cycle: from the address of a newer release to the
// started installer.

#include <string>

#include "qem_common/error.hpp"

namespace libzandorix::updater {

// Success once the installer's update script has been launched; else the error
// the scheduler logs.
qem_common::Result<void> download_and_install_update(const std::string& url);

}  // namespace libzandorix::updater
