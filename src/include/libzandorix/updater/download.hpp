#pragma once

// The second half of an update cycle: from the address of a newer release to the
// started installer.

#include <functional>
#include <string>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/error.hpp"

namespace libzandorix::updater {

inline constexpr const char* kMktempPath = "/usr/bin/mktemp";
inline constexpr const char* kDownloadDirTemplate = "/tmp/.zandorixdownload-XXXXXX";

// A link that stalls is dropped after its seconds below the low-speed floor; one
// that keeps moving may take up to the build's ZANDORIX_UPDATE_MAX_SECONDS in all, so
// a large image on a slow link can finish but a crawling host cannot hold the update
// thread and its lock for days.
inline constexpr long kDownloadConnectTimeoutMs = 30'000;
inline constexpr long kDownloadLowSpeedBytes = 1024;
inline constexpr long kDownloadLowSpeedSeconds = 60;

// Success once the installer's update script has been launched; else the error
// the scheduler logs.
qem_common::Result<void> download_and_install_update(const std::string& url);

// What the download leans on, so tests can run it against their own peers.
struct DownloadHooks {
  std::function<bool()> no_active_session;
  // The installer: the image path and the version.
  std::function<qem_common::Result<void>(const std::string& image, const std::string& version)>
      install;
  qems_http::http_client::StreamOptions stream;
};

// The real session check and the build's limits; `install` is left to the caller.
DownloadHooks default_download_hooks();

namespace detail {

struct ReleaseAsset {
  std::string version;
  std::string url;
  std::string file_name;
};
// The version, asset URL and file name derived from the kept address.
ReleaseAsset release_asset(const std::string& kept_url);

// "404 Not Found"; "<unknown status code>" stands in for the phrase of a code that
// has none.
std::string status_line(long status);

// The whole download with `hooks`, ending in hooks.install.
qem_common::Result<void> download_update(const std::string& kept_url, const DownloadHooks& hooks);

}  // namespace detail

}  // namespace libzandorix::updater
