// UTF-8 repair shared by the record reader, the TOML writer and the opening of
// sealed texts; the conversions themselves live in qem_common/utf8.hpp.
#pragma once

#include <string>
#include <string_view>

#include "qem_common/utf8.hpp"

namespace qem_common::config::detail {

// Stored texts replace each maximal ill-formed prefix, not each byte.
inline std::string utf8_lossy(std::string_view s) { return qem_common::lossy_utf8_by_prefix(s); }

}  // namespace qem_common::config::detail
