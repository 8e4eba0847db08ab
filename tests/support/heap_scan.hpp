#pragma once

// A probe's view of the process's memory: every readable and writable private
// mapping without a file behind it (the heap, the allocator's arenas, thread
// stacks other than the main one) searched for a byte pattern, freed blocks
// included. Reads go through /proc/self/mem, so neither the allocator nor the
// address sanitizer sees an access to freed memory. Huge reservations (the
// sanitizer's shadow) are passed over.
//
// The needle and the marker texts live in the scanner's own mapping, which is
// not searched: only copies made elsewhere are found.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace test_support {

class HeapScan {
 public:
  // `marker_bytes`: room for the markers tests make with `marker`.
  explicit HeapScan(std::size_t marker_bytes = 4096);
  HeapScan(const HeapScan&) = delete;
  HeapScan& operator=(const HeapScan&) = delete;
  ~HeapScan();

  // `n` random letters and digits, kept in the scanner's mapping. Each call
  // gives a fresh marker.
  std::string_view marker(std::size_t n);
  // `n` random bytes, likewise.
  std::span<const unsigned char> random_bytes(std::size_t n);

  // `n` writable bytes in the scanner's mapping, for texts built from markers.
  char* room(std::size_t n);

  // How many places outside the main stack and the scanner's mapping hold
  // `needle`.
  std::size_t count(std::string_view needle) const;

 private:
  unsigned char* area_ = nullptr;  // markers, then the read buffer
  std::size_t area_bytes_ = 0;
  std::size_t marker_bytes_ = 0;
  std::size_t used_ = 0;
};

// Places holding any 12-byte piece of `secret` past its first 16 bytes (which
// the allocator may overwrite with its own links when a block is freed): pieces
// at 16, 28, 40, ... A secret of 28 bytes or less is looked for whole.
std::size_t count_pieces(const HeapScan& scan, std::string_view secret);

// `secret` as a JSON string of \u escapes only, so its clear bytes never stand in
// the text (each byte must be below 0x80).
std::string escaped_json_string(std::string_view secret);

}  // namespace test_support
