/*
 * Holds immutable bytes behind a shared pointer, so that one buffer can serve several holders;
 * empty input allocates nothing and leaves data_ null, whether it comes as a vector, a span or
 * text.
 */
#include "qem_common/json/shared_bytes.hpp"

namespace qem_common::json {

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
  if (!bytes.empty()) data_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty())
    data_ = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

SharedBytes SharedBytes::from_text(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return SharedBytes(std::span<const std::uint8_t>(p, text.size()));
}

}  // namespace qem_common::json
