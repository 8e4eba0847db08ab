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
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : data_(bytes.empty() ? nullptr
                            : std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  explicit SharedBytes(std::span<const std::uint8_t> bytes)
      : SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}
  static SharedBytes from_text(std::string_view text) {
    return SharedBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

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
