/*
 * Appends JSON text to an Output. Strings, integers and byte arrays ask reserve_tail for their
 * worst-case size, write through a raw pointer and commit only what was written, so each bound
 * must cover everything its loop can store. Two tables built at compile time give the escape and
 * the decimal text for each byte value.
 */
#include "qem_common/json/writer.hpp"

#include <array>
#include <charconv>

namespace qem_common::json {

namespace {

// 0: copy; otherwise the character after the reverse solidus ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  // The short escapes must come after the loop, since five of them overwrite its 'u' entries.
  // Bytes from 0x80 up stay 0, so UTF-8 sequences are copied unchanged.
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

// "0,", "1,", ... "255," for byte arrays.
struct ByteText {
  // "255," fills all four characters, so there is no terminator and `length` is needed.
  std::array<char, 4> text;
  std::uint8_t length;
};
constexpr std::array<ByteText, 256> make_byte_table() {
  std::array<ByteText, 256> t{};
  for (int v = 0; v < 256; ++v) {
    ByteText& b = t[v];
    int n = 0;
    if (v >= 100) b.text[n++] = static_cast<char>('0' + v / 100);
    // Tests v rather than the digit, so that 205 keeps its middle zero.
    if (v >= 10) b.text[n++] = static_cast<char>('0' + (v / 10) % 10);
    b.text[n++] = static_cast<char>('0' + v % 10);
    b.text[n++] = ',';
    b.length = static_cast<std::uint8_t>(n);
  }
  return t;
}
constexpr auto kByteText = make_byte_table();

}  // namespace

void write_string(Output& out, std::string_view text) {
  out.push_back('"');
  // Escapes grow a byte to at most six; reserve per slice so that a long string
  // never asks for six times its size at once.
  constexpr std::size_t kSlice = 4096;
  for (std::size_t at = 0; at < text.size(); at += kSlice) {
    std::string_view slice = text.substr(at, kSlice);
    char* p = out.reserve_tail(slice.size() * 6);
    char* const begin = p;
    // Unsigned, because a negative char would index before the table.
    for (unsigned char c : slice) {
      char e = kEscape[c];
      if (e == 0) {
        *p++ = static_cast<char>(c);
      } else if (e != 'u') {
        *p++ = '\\';
        *p++ = e;
      } else {
        constexpr char kHex[] = "0123456789abcdef";
        *p++ = '\\';
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
      }
    }
    out.commit(static_cast<std::size_t>(p - begin));
  }
  out.push_back('"');
}

void write_i64(Output& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes exactly 20 characters, so to_chars cannot run
  // out of room.
  char* p = out.reserve_tail(20);
  auto res = std::to_chars(p, p + 20, v);
  out.commit(static_cast<std::size_t>(res.ptr - p));
}

void write_u64(Output& out, std::uint64_t v) {
  char* p = out.reserve_tail(20);
  auto res = std::to_chars(p, p + 20, v);
  out.commit(static_cast<std::size_t>(res.ptr - p));
}

void write_opt_string(Output& out, const std::optional<std::string>& v) {
  if (v)
    write_string(out, *v);
  else
    write_null(out);
}

void write_byte_array(Output& out, std::span<const std::uint8_t> bytes) {
  // Without this case, p[-1] below would overwrite the opening bracket, as there is no comma to
  // replace.
  if (bytes.empty()) {
    out.append("[]");
    return;
  }
  // At most four characters per byte ("255,"), plus the brackets.
  char* p = out.reserve_tail(bytes.size() * 4 + 2);
  char* const begin = p;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    const ByteText& t = kByteText[b];
    // Copies four characters whatever the length; the next element or the final bracket follows
    // from `length` on. Bytes 7 and 255 give "[7,255," and then "[7,255]".
    std::memcpy(p, t.text.data(), 4);
    p += t.length;
  }
  p[-1] = ']';  // replaces the last comma
  out.commit(static_cast<std::size_t>(p - begin));
}

void write_string_pair(Output& out, std::string_view a, std::string_view b) {
  out.push_back('[');
  write_string(out, a);
  out.push_back(',');
  write_string(out, b);
  out.push_back(']');
}

}  // namespace qem_common::json
