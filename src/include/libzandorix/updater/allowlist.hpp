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

// The file name of an allowed asset URL on `host`, or nothing.
std::optional<std::string> allowlisted_asset_name(std::string_view url, std::string_view host);
// The same on the build's release host.
std::optional<std::string> allowlisted_asset_name(std::string_view url);

// True when `text` can stand as one plain file name: not empty, no "/", "\" or
// ":", and neither "." nor "..".
bool is_single_file_name(std::string_view text);

}  // namespace libzandorix::updater
