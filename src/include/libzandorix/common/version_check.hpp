#pragma once

// The software-version check: posts a description of this machine to the update
// service's "/version/latest" and keeps the address of a newer release in
// `software_update_url` (the empty text when there is none).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/error.hpp"

namespace libzandorix::common {

// The version built into the program.
inline constexpr std::string_view kCurrentVersion = "1.5.0";

// A copy of software_update_url (a process-wide text behind its own mutex).
std::string software_update_url();
// Replaces it; only the version check (and tests) write it.
void set_software_update_url(std::string url);

// "https://" + the build's update-service host + "/version/latest".
std::string version_check_url();

// VersionCheckRequest as sent: members os, os_version, arch, device_id, typ in
// that order, no white space.
std::string version_check_request(std::string_view os_version,
                                  const std::vector<std::uint8_t>& device_id);

// The url of a VersionCheckResponse: an object whose "url" (missing: "") is a
// string, other members ignored, "url" twice an error; or an array whose only
// element is the url (empty array: ""). Nothing but white space may follow.
qem_common::Result<std::string> parse_version_check_response(std::string_view body);

// {"name":"check_software_update_finish","url":...}
std::string update_finish_event(std::string_view url);

// One check; runs on the caller's executor. Success when a reply was read and
// judged; after an error software_update_url is unchanged.
boost::asio::awaitable<qem_common::Result<void>> check_software_update();

namespace testing {
// Sends the check to `url` instead of the build's update service (nullopt undoes it).
void set_version_check_url(std::optional<std::string> url);
}  // namespace testing

}  // namespace libzandorix::common
