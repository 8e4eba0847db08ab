#pragma once

// Which download addresses the updater accepts: only a release file at the one
// expected place on the release host,
// "https://" + release host + "/zandorix/zandorix/releases/download/" + version +
// "/" + file name, judged on the address as a WHATWG URL parser reads it.

#include <optional>
#include <string>
#include <string_view>

namespace libzandorix::updater {

// The release host of this build (lower case).
std::string release_host();

// An allowed asset URL as the check read it.
struct AllowedAsset {
  std::string file_name;
  // The URL's WHATWG serialisation: the address to fetch, so that the release host
  // is sent the path that was judged ("." and ".." segments, also percent-encoded
  // ones, resolved; characters that need it percent-encoded), not the raw text.
  std::string url;
};
std::optional<AllowedAsset> allowlisted_asset(std::string_view url, std::string_view host);
std::optional<AllowedAsset> allowlisted_asset(std::string_view url);

// The file name of an allowed asset URL on `host`, or nothing.
std::optional<std::string> allowlisted_asset_name(std::string_view url, std::string_view host);
// The same on the build's release host.
std::optional<std::string> allowlisted_asset_name(std::string_view url);

// True when `text` can stand as one plain file name: not empty, no "/", "\" or
// ":", and neither "." nor "..".
bool is_single_file_name(std::string_view text);

}  // namespace libzandorix::updater
