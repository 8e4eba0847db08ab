#include "libzandorix/updater/download.hpp"

namespace libzandorix::updater {

qem_common::Result<void> download_and_install_update(const std::string&) {
  // The download and the installer are not part of this build: an offered update
  // ends the cycle with this error, and the scheduler tries again later.
  return qem_common::make_error(qem_common::ErrorKind::Unsupported,
                                "[root-update] Downloading updates is not available in this build");
}

}  // namespace libzandorix::updater
