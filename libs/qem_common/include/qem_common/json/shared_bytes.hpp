#pragma once

// An immutable byte sequence whose storage several holders share without copying
// (trusted-device entries, file data blocks). Copies share one allocation; nothing
// can change the bytes once made.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qem_common::json {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes);
  // Copies the bytes.
  explicit SharedBytes(std::span<const std::uint8_t> bytes);
  // The UTF-8 bytes of a text, copied.
  static SharedBytes from_text(std::string_view text);

  std::span<const std::uint8_t> bytes() const {
    return data_ ? std::span<const std::uint8_t>(*data_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  // True when both share one allocation (or both are empty).
  bool shares_with(const SharedBytes& other) const { return data_ == other.data_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.bytes();
    auto y = b.bytes();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
};

}  // namespace qem_common::json
