/*
 * Consumes the colon after a key and buffers its value as a tree.
 */
#include "qem_common/json/tagged.hpp"

namespace qem_common::json {

ReadResult<Value> buffer_content(Reader& r) {
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  return r.parse_value();
}

}  // namespace qem_common::json
