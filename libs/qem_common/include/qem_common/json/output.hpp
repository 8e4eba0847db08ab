#pragma once

// The growable text buffer every JSON writer appends to. Messages that carry
// secrets are written into a buffer marked sensitive: every block it gives up
// (on growth, clear or destruction) is wiped first, so no copy of the secret
// stays behind in freed memory.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qem_common::json {

class Output {
 public:
  explicit Output(std::size_t initial_capacity = 128);
  ~Output();
  Output(Output&& other) noexcept;
  Output& operator=(Output&& other) noexcept;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void set_sensitive(bool on) { sensitive_ = on; }
  bool sensitive() const { return sensitive_; }

  void push_back(char c) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = c;
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    if (capacity_ - size_ < s.size()) grow(size_ + s.size());
    std::memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  // Room for `n` more bytes; write them at `tail()` and then `commit(n)`.
  char* reserve_tail(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    return data_ + size_;
  }
  void commit(std::size_t n) { size_ += n; }

  std::string_view view() const { return {data_, size_}; }
  std::string str() const { return std::string(view()); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Drops the contents (wiped when sensitive), keeping the capacity.
  void clear();
  // Wipes the whole block whether or not the buffer is marked sensitive.
  void wipe();

 private:
  void grow(std::size_t needed);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool sensitive_ = false;
};

}  // namespace qem_common::json
