/*
 * Keeps a growable byte buffer on the C heap that may hold sensitive text. One object owns the
 * block at a time, and sensitive_ decides whether it is zeroed before being freed or cleared.
 * Growth, move assignment and destruction give blocks back through release_block(), so that rule
 * sits in one place.
 */
#include "qem_common/json/output.hpp"

#include <sodium.h>

#include <cstdlib>
#include <new>

namespace qem_common::json {

namespace {
void release_block(char* data, std::size_t capacity, bool sensitive) {
  if (data == nullptr) return;
  // Covers the full capacity, because earlier and longer content may remain past the used size.
  if (sensitive) sodium_memzero(data, capacity);
  std::free(data);
}
}  // namespace

Output::Output(std::size_t initial_capacity) {
  if (initial_capacity) {
    data_ = static_cast<char*>(std::malloc(initial_capacity));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = initial_capacity;
  }
}

Output::~Output() { release_block(data_, capacity_, sensitive_); }

Output::Output(Output&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      capacity_(other.capacity_),
      sensitive_(other.sensitive_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

Output& Output::operator=(Output&& other) noexcept {
  if (this != &other) {
    release_block(data_, capacity_, sensitive_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    sensitive_ = other.sensitive_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void Output::grow(std::size_t needed) {
  // Doubles from the present capacity: with 64 held and 200 needed it passes 128 and takes 256.
  // Past half the range of size_t doubling would overflow, so needed itself is taken.
  std::size_t cap = capacity_ ? capacity_ : 64;
  while (cap < needed) cap = cap > (static_cast<std::size_t>(-1) >> 1) ? needed : cap * 2;
  char* fresh = static_cast<char*>(std::malloc(cap));
  if (fresh == nullptr) throw std::bad_alloc();
  if (size_) std::memcpy(fresh, data_, size_);
  // Never realloc: the old block must be wiped before it goes back to the heap.
  release_block(data_, capacity_, sensitive_);
  data_ = fresh;
  capacity_ = cap;
}

void Output::clear() {
  if (sensitive_ && data_) sodium_memzero(data_, capacity_);
  size_ = 0;
}

// Unlike clear(), this zeroes the block even when sensitive_ is off; the block is kept for reuse.
void Output::wipe() {
  if (data_) sodium_memzero(data_, capacity_);
  size_ = 0;
}

}  // namespace qem_common::json
