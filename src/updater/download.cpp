/*
 * Turns a kept release URL into the address of the disk image for this processor, fetches it into
 * a private temporary directory and hands it to an install hook. The address must pass the
 * allowlist before a client or a directory is made, and only the allowlist's own spelling of it is
 * requested. The session check is asked after the download and before the install, since a session
 * may begin while bytes are arriving. Once the transfer has succeeded the directory is removed
 * whatever follows, while some earlier failures leave it to the scheduler's stale clean-up.
 */
#include "libzandorix/updater/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "libzandorix/platform/macos/update.hpp"
#include "libzandorix/updater/allowlist.hpp"
#include "libzandorix/updater/session_check.hpp"
#include "libzandorix/updater/strict_client.hpp"
#include "macsys/os_error.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/ascii.hpp"
#include "qem_common/utf8.hpp"
#include "qem_common/log.hpp"
#include "qems_http/curl_codes.hpp"
#include "zandorix/build_settings.hpp"

namespace libzandorix::updater {

namespace {

namespace fs = std::filesystem;
namespace http = libzandorix::qems_http::http_client;
using macsys::os_error;
using macsys::os_error_text;
using qem_common::Result;

constexpr std::string_view kLogTarget = "libzandorix::updater";
constexpr std::chrono::milliseconds kMktempTimeout{10'000};

#if defined(__x86_64__)
// Becomes part of the image name, so it must match the spelling used for the published files.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "no release images for this processor architecture"
#endif

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every step and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

using qem_common::is_valid_utf8;
using qem_common::lossy_utf8;

// Returns an owned string, so a temporary can be passed in without the result dangling.
std::string trim(std::string_view s) { return std::string(qem_common::trim_ascii_space(s)); }

// The private download directory; errors carry their final text.
Result<std::string> make_download_dir() {
  auto made = macsys::run_program(kMktempPath, {"-d", kDownloadDirTemplate}, kMktempTimeout);
  if (!made) return std::unexpected(std::move(made.error()));
  if (made->status != 0)
    return qem_common::make_error("[root-update] Failed to create private download directory: " +
                                  trim(lossy_utf8(made->err)));
  // Stricter than for the error output above, which is only displayed: this text becomes a path,
  // and a substituted character would name a different directory.
  if (!is_valid_utf8(made->out))
    return qem_common::make_error("[root-update] mktemp output error: invalid utf-8 sequence");
  // mktemp ends its output with a newline, which must not become part of the path.
  std::string dir = trim(made->out);
  if (dir.empty())
    return qem_common::make_error("[root-update] mktemp returned an empty download directory");
  return dir;
}

// For paths that already have an error to report: a failed removal is dropped so that it cannot
// replace that error.
void remove_quietly(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// For the paths after a complete download: a failed removal is logged but does not change the
// outcome.
void remove_logged(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec)
    ZLOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", dir,
              os_error_text(ec.value()));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

namespace detail {

// A kept URL ending in releases/tag/1.4.2 becomes releases/download/1.4.2, which gives version
// 1.4.2 and, on x86_64, the file zandorix-1.4.2-x86_64.dmg below it. The allowlist wants exactly
// six path segments, so a kept URL of another depth is refused later.
ReleaseAsset release_asset(const std::string& kept_url) {
  const std::string download = replace_all(kept_url, "tag", "download");
  const auto slash = download.rfind('/');
  ReleaseAsset a;
  a.version = slash == std::string::npos ? download : download.substr(slash + 1);
  a.url = fmt::format("{}/zandorix-{}-{}.dmg", download, a.version, kArch);
  // Taken after the last slash, so the name holds no slash and the image path stays directly
  // inside the download directory.
  a.file_name = a.url.substr(a.url.rfind('/') + 1);
  return a;
}

// For example 404 gives "404 Not Found", and 599, which is not in the table, gives "599 <unknown
// status code>".
std::string status_line(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Both hooks.no_active_session and hooks.install are called without a test, so the caller must
// have set them.
Result<void> download_update(const std::string& kept_url, const DownloadHooks& hooks) {
  const ReleaseAsset asset = release_asset(kept_url);
  ZLOG_INFO(kLogTarget, "[root-update] New version: {}, downloading from {}", asset.version,
            asset.url);
  const auto allowed = allowlisted_asset(asset.url);
  if (!allowed)
    return qem_common::make_error("[root-update] URL failed allowlist check: " + asset.url);
  // From here on only the address as the check read it goes out.
  const std::string& fetch_url = allowed->url;
  // Made before the directory, so a failure here leaves nothing on disk.
  auto client = create_strict_http_client(fetch_url);
  if (!client) return std::unexpected(client.error());

  auto made = make_download_dir();
  if (!made) return std::unexpected(made.error());
  const std::string dir = *made;
  // The stale clean-up removes only directories whose mode is exactly 0700, so this also keeps a
  // left-over directory within its reach.
  int rc = 0;
  do {
    rc = ::chmod(dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(os_error(errno));  // the stale clean-up takes the directory

  const std::string image = dir + "/" + asset.file_name;
  macsys::UniqueFd file;
  // The callback can return only text, so the errno is kept here to let the caller receive a
  // proper system error instead of the client's message.
  std::optional<int> create_error;
  auto response = client->get_to_descriptor(
      fetch_url, hooks.stream,
      [&](const http::Response& head) -> std::expected<std::optional<int>, std::string> {
        // No file is created for such an answer; its status becomes the error once the call has
        // returned.
        if (head.status < 200 || head.status > 299) return std::nullopt;
        int fd = -1;
        do {
          // O_EXCL makes the open fail if the name exists, even as a symbolic link, so nothing
          // already there is written to. The umask narrows 0666, and the 0700 directory keeps
          // other users out.
          fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
          create_error = errno;
          return std::unexpected(os_error_text(errno));
        }
        // The descriptor belongs to file, which outlives the request; an open file also tells the
        // error path below that the body had begun.
        file.reset(fd);
        return fd;
      });
  if (!response) {
    const http::HttpError& err = response.error();
    // Once the body was under way (or refused for its size) the directory holds
    // nothing worth keeping; a request that never got an answer leaves it to the
    // stale clean-up.
    if (create_error || file.get() >= 0 || err.code() == http::detail::kCurlFileSizeExceeded) {
      remove_quietly(dir);
      file.reset();
    }
    if (create_error) return std::unexpected(os_error(*create_error));
    return qem_common::make_error(err.message());
  }
  // A completed exchange can still be a refusal, and the directory is then empty, so it goes at
  // once.
  if (response->status < 200 || response->status > 299) {
    remove_quietly(dir);
    return qem_common::make_error("[root-update] Failed to download: " +
                                  status_line(response->status));
  }
  if (file.get() < 0) {
    // A 2xx answer without a body never opened the file.
    int fd = -1;
    // Creates an empty image, so the install hook is given a path that exists and judges the
    // content itself.
    do {
      fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Saved first, because the removal makes system calls that can overwrite errno.
      const int err = errno;
      remove_quietly(dir);
      return std::unexpected(os_error(err));
    }
    file.reset(fd);
  }
  file.reset();  // closed, not flushed to the disk first
  ZLOG_INFO(kLogTarget, "[root-update] Downloaded to {}", image);

  // The default check also answers false when it cannot get a reply, so doubt defers the update
  // too. The scheduler counts this error as a failed cycle and waits its retry period; the next
  // attempt downloads the image again.
  if (!hooks.no_active_session()) {
    remove_logged(dir);
    return qem_common::make_error(
        "[root-update] Active session started during download, deferring update.");
  }
  // The image is deleted as soon as the hook returns, so the hook must be finished with the file
  // by then. Its result is held and returned after the removal.
  auto installed = hooks.install(image, asset.version);
  remove_logged(dir);
  return installed;
}

}  // namespace detail

// Leaves hooks.install unset; the caller has to supply it before the hooks reach download_update.
DownloadHooks default_download_hooks() {
  DownloadHooks hooks;
  hooks.no_active_session = [] { return no_active_session(); };
  hooks.stream.max_bytes = zandorix::build::kUpdateMaxBytes;
  hooks.stream.connect_timeout_ms = kDownloadConnectTimeoutMs;
  // The build setting is in seconds and the stream wants milliseconds: 90 would become 90,000.
  hooks.stream.total_timeout_ms = zandorix::build::kUpdateMaxSeconds * 1000;
  hooks.stream.low_speed_bytes = kDownloadLowSpeedBytes;
  hooks.stream.low_speed_seconds = kDownloadLowSpeedSeconds;
  hooks.stream.https_only = true;
  return hooks;
}

// The installer receives the session check as well as the image, so it can ask again at a later
// point than download_update does.
Result<void> download_and_install_update(const std::string& url) {
  DownloadHooks hooks = default_download_hooks();
  hooks.install = [](const std::string& image, const std::string& version) {
    return libzandorix::platform::macos::update_from_dmg(image, version, no_active_session);
  };
  return detail::download_update(url, hooks);
}

}  // namespace libzandorix::updater
