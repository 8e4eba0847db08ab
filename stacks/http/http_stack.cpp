// The HTTP clients' table in the network stacks module.

#include "qems_http/http_stack.hpp"

#include "http/transfer.hpp"

namespace stack = libzandorix::qems_http::http_client::stack;
using libzandorix::qems_http::http_client::detail::HttpStack;

extern "C" {
// A namespace-scope const has internal linkage by default; this earlier extern declaration gives
// the table external linkage, so the symbol can be found from outside the module.
__attribute__((visibility("default"))) extern const HttpStack zandorix_http_stack;
const HttpStack zandorix_http_stack = {
    .check_proxy_url = &stack::check_proxy_url,
    .execute = &stack::execute,
    .get_to_descriptor = &stack::get_to_descriptor,
    .execute_async = &stack::execute_async,
};
}
