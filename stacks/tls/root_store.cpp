// The built-in root store: the authorities compiled into the binary
// (cmake/TlsRoots.cmake writes their PEM texts), parsed on first use.

#include <cstddef>
#include <string_view>

#include "tls/tls_context.hpp"

namespace qem_common::tls::detail {

extern const std::string_view kBuiltinRootPems[];
extern const std::size_t kBuiltinRootCount;

const CertList& builtin_root_certs() {
  // Never destroyed: a TLS context may be built on any thread until exit.
  static const CertList* roots = [] {
    auto* list = new CertList;
    for (std::size_t i = 0; i < kBuiltinRootCount; ++i) {
      for (X509Ptr& cert : read_pem_text(kBuiltinRootPems[i])) list->push_back(std::move(cert));
    }
    return list;
  }();
  return *roots;
}

}  // namespace qem_common::tls::detail
