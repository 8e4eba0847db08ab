/*
 * Keeps secret text in a heap block that is zeroed before it is freed, so old values do not linger
 * in released memory. Assignment and growth follow one path: a new block is allocated and filled,
 * release() wipes and frees the old one, and the fields then point at the new block. Moves hand
 * the block over and leave the source empty.
 */
#include "qem_common/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace qem_common {

Secret::Secret(std::string&& text) {
  assign(text);
  // The copy is taken first, then the caller's string is erased along with its spare capacity.
  wipe(text);
}

Secret::Secret(Secret&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) assign(other.view());
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

Secret& Secret::operator=(std::string_view text) {
  assign(text);
  return *this;
}

Secret& Secret::operator=(std::string&& text) {
  assign(text);
  wipe(text);
  return *this;
}

void Secret::assign(std::string_view text) {
  // `text` may point into our own block: copy it out before wiping.
  if (text.empty()) {
    release();
    return;
  }
  // Allocated before release(), so a throwing new leaves the old value in place.
  char* block = new char[text.size()];
  std::memcpy(block, text.data(), text.size());
  release();
  data_ = block;
  size_ = capacity_ = text.size();
}

void Secret::reserve(std::size_t n) {
  if (n <= capacity_) return;
  char* block = new char[n];
  if (size_ > 0) std::memcpy(block, data_, size_);
  // release() resets size_, so the length has to be saved before it runs.
  const std::size_t size = size_;
  release();
  data_ = block;
  size_ = size;
  capacity_ = n;
}

void Secret::push_back(char c) {
  if (size_ == capacity_) reserve(std::max<std::size_t>(16, capacity_ * 2));
  data_[size_++] = c;
}

void Secret::append(std::string_view text) {
  if (text.empty()) return;
  if (size_ + text.size() > capacity_) {
    // `text` may be part of this value: keep its offset across the move.
    const bool inside = data_ != nullptr && text.data() >= data_ && text.data() < data_ + size_;
    const std::size_t offset = inside ? static_cast<std::size_t>(text.data() - data_) : 0;
    // At least doubles: with size 10 and capacity 16, adding 10 bytes gives 32, adding 40 gives
    // 50.
    reserve(std::max(size_ + text.size(), capacity_ * 2));
    if (inside) text = std::string_view(data_ + offset, text.size());
  }
  std::memmove(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

void Secret::release() noexcept {
  if (data_ != nullptr) {
    // Covers the whole capacity, not just the size_ bytes in use.
    sodium_memzero(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void PrintTo(const Secret& s, std::ostream* os) { *os << "<secret of " << s.size() << " bytes>"; }

void wipe(void* data, std::size_t size) noexcept {
  if (size > 0) sodium_memzero(data, size);
}

void wipe(std::span<std::uint8_t> bytes) noexcept { wipe(bytes.data(), bytes.size()); }

void wipe(std::string& s) noexcept {
  // Capacity rather than size, because the tail of a longer earlier value can still lie past the
  // end.
  wipe(s.data(), s.capacity());
  s.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  wipe(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace qem_common
