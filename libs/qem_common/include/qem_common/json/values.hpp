#pragma once

// Readers of the value forms shared by every record: integers of fixed width,
// booleans, texts, optional values, byte strings, shared byte buffers, maps from
// text to text and unit content. Each form has a direct reader (parse_*: reads
// from the text at the reader's position, whitespace first) and a buffered one
// (content_*: converts and consumes one value of the buffered content). Both
// accept the same JSON, except that a shared byte buffer given as a string is
// read as raw bytes directly (control characters and unpaired surrogate escapes
// pass) but as checked text from the buffered content, whose strings were all
// checked when they were buffered.
//
// Expectation texts name the form: "i32", "u32", "i64", "u64", "usize", "u8",
// "u16", "a boolean", "a string", "a sequence", "byte array", "a map".

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qem_common/json/error.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/shared_bytes.hpp"
#include "qem_common/json/value.hpp"

namespace qem_common::json {

using Bytes = std::vector<std::uint8_t>;
// Compatible with the configuration store's option maps (transparent comparison).
using StringMap = std::map<std::string, std::string, std::less<>>;

// Buffered readers reserve room for at most this many bytes of a container up
// front; beyond it they grow as elements are added.
inline constexpr std::size_t kMaxReserveBytes = 1 << 20;
inline constexpr std::size_t kMaxReserveByteBuf = 4096;

// --- integers ----------------------------------------------------------------

// Checks a number against an integer type: a floating-point number is the wrong
// type, an integer outside the range an invalid value.
template <class Int>
ReadResult<Int> number_to_int(const Number& n, std::string_view expected) {
  static_assert(std::is_integral_v<Int>);
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return static_cast<Int>(n.u);
      return std::unexpected(invalid_value(n.unexpected(), expected));
    case Number::Kind::I64:
      if constexpr (std::is_signed_v<Int>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
          return static_cast<Int>(n.i);
      }
      return std::unexpected(invalid_value(n.unexpected(), expected));
    case Number::Kind::F64:
      break;
  }
  return std::unexpected(invalid_type(n.unexpected(), expected));
}

ReadResult<Number> parse_number_value(Reader& r, std::string_view expected);

template <class Int>
ReadResult<Int> parse_int(Reader& r, std::string_view expected) {
  auto n = parse_number_value(r, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  auto v = number_to_int<Int>(*n, expected);
  if (!v) return r.fail(std::move(v.error()));
  return v;
}

inline ReadResult<std::int32_t> parse_i32(Reader& r) { return parse_int<std::int32_t>(r, "i32"); }
inline ReadResult<std::uint32_t> parse_u32(Reader& r) { return parse_int<std::uint32_t>(r, "u32"); }
inline ReadResult<std::int64_t> parse_i64(Reader& r) { return parse_int<std::int64_t>(r, "i64"); }
inline ReadResult<std::uint64_t> parse_u64(Reader& r) { return parse_int<std::uint64_t>(r, "u64"); }
inline ReadResult<std::uint64_t> parse_usize(Reader& r) {
  return parse_int<std::uint64_t>(r, "usize");
}
inline ReadResult<std::uint16_t> parse_u16(Reader& r) { return parse_int<std::uint16_t>(r, "u16"); }
inline ReadResult<std::uint8_t> parse_u8(Reader& r) { return parse_int<std::uint8_t>(r, "u8"); }

template <class Int>
ReadResult<Int> content_to_int(const Value& v, std::string_view expected) {
  Number n;
  switch (v.kind()) {
    case Value::Kind::U64:
      n.kind = Number::Kind::U64;
      n.u = v.as_u64();
      break;
    case Value::Kind::I64:
      n.kind = Number::Kind::I64;
      n.i = v.as_i64();
      break;
    case Value::Kind::F64:
      n.kind = Number::Kind::F64;
      n.f = v.as_f64();
      break;
    default:
      return std::unexpected(invalid_type(v.unexpected(), expected));
  }
  return number_to_int<Int>(n, expected);
}

inline ReadResult<std::int32_t> content_to_i32(const Value& v) {
  return content_to_int<std::int32_t>(v, "i32");
}
inline ReadResult<std::uint32_t> content_to_u32(const Value& v) {
  return content_to_int<std::uint32_t>(v, "u32");
}
inline ReadResult<std::int64_t> content_to_i64(const Value& v) {
  return content_to_int<std::int64_t>(v, "i64");
}
inline ReadResult<std::uint64_t> content_to_u64(const Value& v) {
  return content_to_int<std::uint64_t>(v, "u64");
}
inline ReadResult<std::uint64_t> content_to_usize(const Value& v) {
  return content_to_int<std::uint64_t>(v, "usize");
}
inline ReadResult<std::uint16_t> content_to_u16(const Value& v) {
  return content_to_int<std::uint16_t>(v, "u16");
}
inline ReadResult<std::uint8_t> content_to_u8(const Value& v) {
  return content_to_int<std::uint8_t>(v, "u8");
}

// --- direct readers ------------------------------------------------------------

// null only; anything else is the wrong type, expected "unit variant E::V".
ReadStatus parse_unit_content(Reader& r, std::string_view enum_name, std::string_view variant);
ReadResult<bool> parse_bool(Reader& r);
ReadResult<std::string> parse_string(Reader& r);
// ':' after a member key, then the value.
ReadResult<bool> parse_bool_value(Reader& r);
ReadResult<std::string> parse_string_value(Reader& r);
// null gives none, else a size.
ReadResult<std::optional<std::uint64_t>> parse_opt_usize(Reader& r);
// An array of bytes only; grows as elements arrive.
ReadResult<Bytes> parse_bytes(Reader& r);
// An array of bytes, or a string taken as raw bytes.
ReadResult<SharedBytes> parse_byte_buf(Reader& r);
// A map from text to text; a repeated key takes the later value.
ReadResult<StringMap> parse_string_map(Reader& r);

// True (and the null consumed) when the next value is null; for optional forms.
ReadResult<bool> parse_null_if_present(Reader& r);

// The next element of an open array (the '[' consumed and entered), with the
// comma before it; none at ']' (not consumed).
ReadResult<std::optional<std::string>> parse_string_element(Reader& r, bool& first);
ReadResult<std::optional<bool>> parse_bool_element(Reader& r, bool& first);
ReadResult<std::optional<Bytes>> parse_bytes_element(Reader& r, bool& first);
ReadResult<std::optional<std::int32_t>> parse_i32_element(Reader& r, bool& first);
ReadResult<std::optional<std::uint32_t>> parse_u32_element(Reader& r, bool& first);
ReadResult<std::optional<std::uint64_t>> parse_u64_element(Reader& r, bool& first);
// The next key of an open object of text keys, with the comma before it; none at
// '}' (not consumed).
ReadResult<std::optional<std::string>> parse_map_key(Reader& r, bool& first);

// Opens an array value: '[' consumed and entered, else the wrong type.
ReadStatus parse_array_open(Reader& r, std::string_view expected);
// Opens an object value: '{' consumed and entered, else the wrong type.
ReadStatus parse_object_open(Reader& r, std::string_view expected);

// --- buffered readers ------------------------------------------------------------

ReadStatus content_expect_unit(Value&& v, std::string_view enum_name, std::string_view variant);
ReadResult<bool> content_to_bool(const Value& v);
ReadResult<std::string> content_to_string(Value&& v);
ReadResult<Bytes> content_to_bytes(Value&& v);
ReadResult<SharedBytes> content_to_byte_buf(Value&& v);
ReadResult<StringMap> content_to_string_map(Value&& v);
ReadResult<std::optional<std::uint64_t>> content_to_opt_usize(Value&& v);

}  // namespace qem_common::json
