// The TLS table the module exports (tls/tls_stack.hpp).

#include "tls/tls_stack.hpp"

#include "tls/tls_context.hpp"
#include "tls/tls_parts.hpp"

namespace {

using namespace qem_common;
using Table = tls::detail::TlsStack;

// The table needs a function that returns a ClientConfig, so this wraps the bare context.
tls::ClientConfig default_builtin_config() {
  return tls::ClientConfig(tls::detail::default_builtin_context());
}

}  // namespace

extern "C" {
// A const object at namespace scope has internal linkage unless declared extern first; this
// declaration, with its default visibility, is what lets the symbol be found from outside the
// module.
__attribute__((visibility("default"))) extern const Table zandorix_tls_stack;
const Table zandorix_tls_stack = {
    .builtin_client_config = &tls::detail::builtin_client_config,
    .builtin_root_count = &tls::detail::builtin_root_total,
    .platform_client_config = &tls::detail::platform_client_config,
    .default_builtin_config = &default_builtin_config,
    .websocket_try = &websocket::detail::open_connection,
    .proxy_builtin_attempt = &proxy::detail::builtin_tls_attempt,
    .proxy_platform_attempt = &proxy::detail::platform_tls_attempt,
};
}
