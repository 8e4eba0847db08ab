/*
 * Counts the copies of a byte pattern in this process's anonymous private memory by walking the
 * kernel's map list and reading each region through a file descriptor. One mmap area serves
 * everything: marker space at the front, then the read buffer, then the text of the map list.
 * marker, room and random_bytes hand out consecutive pieces of the front part, while count
 * overwrites the other two, so two counts on one scanner must not run at the same time.
 * count_pieces builds on count for secrets whose first bytes may be gone.
 */
#include "heap_scan.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

constexpr std::size_t kReadChunkBytes = 1 << 20;
// Larger mappings are reservations (sanitizer shadow, allocator space), not data
// that a few test operations could have touched.
constexpr std::uint64_t kMaxRegionBytes = std::uint64_t{1} << 32;
// Room for the text of /proc/self/maps.
constexpr std::size_t kMapsBytes = 4 << 20;

}  // namespace

HeapScan::HeapScan(std::size_t marker_bytes) : marker_bytes_(marker_bytes) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is an
  // error. It must come before the random functions are used.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  // With the default 4096 marker bytes this is 4096 + 1048576 + 4194304 = 5246976 bytes.
  area_bytes_ = marker_bytes_ + kReadChunkBytes + kMapsBytes;
  void* p = ::mmap(nullptr, area_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap");
  area_ = static_cast<unsigned char*>(p);
}

HeapScan::~HeapScan() {
  if (area_ != nullptr) ::munmap(area_, area_bytes_);
}

// The view points into the mapping and stays valid as long as the scanner. Space is never given
// back: used_ only grows, and a request past marker_bytes_ throws.
std::string_view HeapScan::marker(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (used_ + n > marker_bytes_) throw std::runtime_error("marker space");
  char* out = reinterpret_cast<char*>(area_ + used_);
  // sizeof counts the closing NUL, so the bound is 62 and the index runs from 0 to 61.
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  used_ += n;
  return {out, n};
}

char* HeapScan::room(std::size_t n) {
  if (used_ + n > marker_bytes_) throw std::runtime_error("marker space");
  char* out = reinterpret_cast<char*>(area_ + used_);
  used_ += n;
  return out;
}

std::span<const unsigned char> HeapScan::random_bytes(std::size_t n) {
  if (used_ + n > marker_bytes_) throw std::runtime_error("marker space");
  unsigned char* out = area_ + used_;
  randombytes_buf(out, n);
  used_ += n;
  return {out, n};
}

// The scan allocates nothing: a heap allocation could reuse, and so overwrite,
// the very freed blocks it is looking at. The map list and the read buffer live
// in the scanner's mapping.
std::size_t HeapScan::count(std::string_view needle) const {
  // An empty needle would match at every position.
  if (needle.empty()) return 0;
  const auto own_begin = reinterpret_cast<std::uintptr_t>(area_);
  const auto own_end = own_begin + area_bytes_;
  unsigned char* buffer = area_ + marker_bytes_;
  const std::size_t buffer_bytes = kReadChunkBytes;

  // The map list first, whole, before any region is read.
  char* maps = reinterpret_cast<char*>(area_ + marker_bytes_ + kReadChunkBytes);
  const std::size_t maps_room = kMapsBytes - 1;
  const int maps_fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps_fd < 0) throw std::runtime_error("/proc/self/maps");
  std::size_t maps_len = 0;
  // The kernel hands the list over in pieces, so one read is not enough. A completely filled
  // buffer throws, since the list might have been cut short and regions missed.
  for (;;) {
    const ssize_t n = ::read(maps_fd, maps + maps_len, maps_room - maps_len);
    if (n <= 0) break;
    maps_len += static_cast<std::size_t>(n);
    if (maps_len == maps_room) {
      ::close(maps_fd);
      throw std::runtime_error("map list too long");
    }
  }
  ::close(maps_fd);

  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("/proc/self/mem");
  std::size_t found = 0;
  std::string_view rest(maps, maps_len);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // "begin-end perms offset dev inode [path]"
    std::string_view fields[6];
    // The first five fields are split at spaces and the path is whatever remains, as it may hold
    // spaces itself. An anonymous region has five fields and an empty path.
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < 5 && pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const std::size_t end = std::min(line.find(' ', pos), line.size());
      fields[count++] = line.substr(pos, end - pos);
      pos = end;
    }
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::string_view path = line.substr(std::min(pos, line.size()));
    const std::string_view perms = fields[1];
    if (count < 5 || perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') {
      continue;
    }
    if (!path.empty() && path != "[heap]") continue;  // files, [stack], [vvar] ...
    const std::string_view range = fields[0];
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) continue;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    // from_chars works on the text in place, in base 16 without a 0x prefix, and needs no
    // temporary string.
    std::from_chars(range.data(), range.data() + dash, begin, 16);
    std::from_chars(range.data() + dash + 1, range.data() + range.size(), end, 16);
    if (end <= begin || end - begin > kMaxRegionBytes) continue;
    // Both ranges are half-open, so regions that merely touch the scanner's area are still
    // searched. Comparing start addresses would not do, as the kernel may list adjoining anonymous
    // mappings as one.
    if (begin < own_end && own_begin < end) continue;
    // Chunks overlap by the needle's length less one, so no match is cut in two
    // and none is counted twice.
    for (std::uint64_t at = begin; at < end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, end - at));
      const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) {
        at += want;  // an unreadable part: passed over
        continue;
      }
      const std::string_view data(reinterpret_cast<const char*>(buffer),
                                  static_cast<std::size_t>(got));
      // Moving on by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
      for (std::size_t p = data.find(needle); p != std::string_view::npos;
           p = data.find(needle, p + 1)) {
        ++found;
      }
      const auto advance = static_cast<std::uint64_t>(got);
      // The step back is for a chunk that has a successor. It also needs a read longer than the
      // needle: with a 12-byte needle, a read of 11 bytes would advance by 0 and loop forever.
      if (advance <= needle.size() || at + advance >= end) {
        at += advance;
      } else {
        // For a 12-byte needle a full chunk advances by 1048576 - 11 = 1048565. A match starting
        // in the last 11 bytes was incomplete in this chunk and is found whole in the next.
        at += advance - (needle.size() - 1);
      }
    }
  }
  ::close(mem);
  return found;
}

// The result adds up the hits of all pieces, so one intact copy counts several times: a 64-byte
// secret has pieces at 16, 28, 40 and 52 and gives at least 4. The pieces are views, so cutting
// the secret makes no new copies.
std::size_t count_pieces(const HeapScan& scan, std::string_view secret) {
  constexpr std::size_t kSkip = 16;
  constexpr std::size_t kPiece = 12;
  if (secret.size() <= kSkip + kPiece) return scan.count(secret);
  std::size_t found = 0;
  // A tail shorter than a piece is not searched: for 60 bytes the last piece starts at 40, and
  // bytes 52 to 59 are left out.
  for (std::size_t at = kSkip; at + kPiece <= secret.size(); at += kPiece) {
    found += scan.count(secret.substr(at, kPiece));
  }
  return found;
}

std::string escaped_json_string(std::string_view secret) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : secret) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "\"";
}

}  // namespace test_support
