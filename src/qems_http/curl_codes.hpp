#pragma once

// libcurl's result codes as the HTTP clients tell them apart, by number: the
// program reads them without libcurl's header, and the module, which has it,
// checks every row against libcurl's own names and values when it is built.

#include <array>

#include "libzandorix/qems_http/http_client.hpp"

namespace libzandorix::qems_http::http_client::detail {

inline constexpr int kCurlOperationTimedOut = 28;
inline constexpr int kCurlFileSizeExceeded = 63;

// Codes of a transfer, and whether each can mean that the request never got to
// the server. A marked code counts as a failure to send only while no whole
// request had been written (see HttpError): a server that read the request and
// then closed, reset or kept silent may have acted on it.
inline constexpr std::array<CurlCodeRow, 36> kCurlCodes = {{
    {0, "CURLE_OK", false},
    {1, "CURLE_UNSUPPORTED_PROTOCOL", false},
    {2, "CURLE_FAILED_INIT", false},
    {3, "CURLE_URL_MALFORMAT", false},
    {4, "CURLE_NOT_BUILT_IN", false},
    {5, "CURLE_COULDNT_RESOLVE_PROXY", true},
    {6, "CURLE_COULDNT_RESOLVE_HOST", true},
    {7, "CURLE_COULDNT_CONNECT", true},
    {8, "CURLE_WEIRD_SERVER_REPLY", false},
    {16, "CURLE_HTTP2", false},
    {18, "CURLE_PARTIAL_FILE", false},
    {22, "CURLE_HTTP_RETURNED_ERROR", false},
    {23, "CURLE_WRITE_ERROR", false},
    {26, "CURLE_READ_ERROR", false},
    {27, "CURLE_OUT_OF_MEMORY", false},
    {kCurlOperationTimedOut, "CURLE_OPERATION_TIMEDOUT", true},
    {33, "CURLE_RANGE_ERROR", false},
    {35, "CURLE_SSL_CONNECT_ERROR", true},
    {36, "CURLE_BAD_DOWNLOAD_RESUME", false},
    {41, "CURLE_FUNCTION_NOT_FOUND", false},
    {42, "CURLE_ABORTED_BY_CALLBACK", false},
    {43, "CURLE_BAD_FUNCTION_ARGUMENT", false},
    {47, "CURLE_TOO_MANY_REDIRECTS", false},
    {52, "CURLE_GOT_NOTHING", true},
    {53, "CURLE_SSL_ENGINE_NOTFOUND", true},
    {55, "CURLE_SEND_ERROR", true},
    {56, "CURLE_RECV_ERROR", true},
    {58, "CURLE_SSL_CERTPROBLEM", true},
    {59, "CURLE_SSL_CIPHER", true},
    {60, "CURLE_PEER_FAILED_VERIFICATION", true},
    {61, "CURLE_BAD_CONTENT_ENCODING", false},
    {kCurlFileSizeExceeded, "CURLE_FILESIZE_EXCEEDED", false},
    {77, "CURLE_SSL_CACERT_BADFILE", true},
    {83, "CURLE_SSL_ISSUER_ERROR", true},
    {97, "CURLE_PROXY", true},
    {98, "CURLE_SSL_CLIENTCERT", true},
}};

}  // namespace libzandorix::qems_http::http_client::detail
