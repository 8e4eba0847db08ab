#pragma once

// The one type that holds a secret text or byte string in memory: keys,
// passwords, PINs. Its block is its own (no small-buffer storage inside the
// object), and every byte of its capacity is zeroed before the block is given
// back or reused: on destruction, on assignment over it, on growth and on
// clear(). A move hands the block over, so the moved-from value holds nothing.
//
// Converting from a std::string rvalue wipes that string's bytes after the copy.
// A Secret is never formatted into a log line; gtest prints it masked.
//
// Not thread-safe; like std::string, one owner at a time.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qem_common {

class Secret {
 public:
  Secret() noexcept = default;
  explicit Secret(std::string_view text) { assign(text); }
  Secret(const char* text) : Secret(std::string_view(text)) {}  // NOLINT: implicit
  Secret(const std::string& text) : Secret(std::string_view(text)) {}  // NOLINT: implicit
  // Copies, then wipes `text`'s bytes (its whole capacity) and empties it.
  Secret(std::string&& text);  // NOLINT: implicit
  Secret(const Secret& other) : Secret(other.view()) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  Secret& operator=(std::string_view text);
  Secret& operator=(const char* text) { return *this = std::string_view(text); }
  Secret& operator=(const std::string& text) { return *this = std::string_view(text); }
  Secret& operator=(std::string&& text);
  ~Secret() { release(); }

  const char* data() const noexcept { return data_ ? data_ : ""; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size_; }
  char operator[](std::size_t i) const noexcept { return data_[i]; }

  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit
  // A plain copy, for an interface that takes only std::string. The caller
  // wipes it (qem_common::wipe).
  std::string str() const { return std::string(view()); }

  // Replaces the content; the old bytes are wiped first.
  void assign(std::string_view text);
  // Wipes the whole capacity and gives the block back.
  void clear() noexcept { release(); }
  // Grows the capacity to at least `n` bytes: the content moves to a new block
  // and the old one is wiped before it is freed.
  void reserve(std::size_t n);
  void push_back(char c);
  void append(std::string_view text);

  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Secret& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Secret& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const Secret& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }

  // For gtest: the length only, never the bytes.
  friend void PrintTo(const Secret& s, std::ostream* os);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The one way secret bytes are overwritten, in a way the optimiser keeps.
// A raw block or a span: every byte, in place.
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::span<std::uint8_t> bytes) noexcept;
// A std::string or byte vector: its whole capacity (a shorter value may sit over
// the bytes of a longer one), then it is emptied. For the plain copies that
// interfaces outside our control make us hold.
void wipe(std::string& s) noexcept;
void wipe(std::vector<std::uint8_t>& bytes) noexcept;
inline void wipe(Secret& secret) noexcept { secret.clear(); }

}  // namespace qem_common
