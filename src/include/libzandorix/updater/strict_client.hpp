#pragma once

// The blocking HTTPS client of the update download: HTTPS only, with the TLS stack
// the per-host TLS cache settled on, or found by the TLS fall-back probe.

#include <string>

#include "libzandorix/qems_http/http_client.hpp"
#include "qem_common/error.hpp"

namespace libzandorix::updater {

// A client fit for `url`. Errors: the URL parser's description, or
// "Strict HTTP client requires HTTPS: " + url for any other scheme. Invalid
// certificates are never accepted, and the client (its test request included)
// follows no redirect to anything but https.
qem_common::Result<libzandorix::qems_http::http_client::HttpClient> create_strict_http_client(
    const std::string& url);

}  // namespace libzandorix::updater
