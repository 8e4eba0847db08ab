#pragma once

// The WHATWG URL parser is public (the HTTP relay takes its path and query from it);
// this name stays for the library's own sources.
#include "qem_common/proxy/whatwg_url.hpp"
