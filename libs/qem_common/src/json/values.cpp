/*
 * Reads JSON values of fixed types in two ways: straight from a Reader at its current position, or
 * from a Value already held in memory. The streaming half peeks at the next character before
 * consuming anything, so a value of the wrong kind is refused with an error naming what was
 * expected. Arrays and objects are opened, stepped through with a `first` flag that the caller
 * keeps between steps, then closed. The content_ half accepts the same shapes with the same
 * expected texts. Errors travel up unchanged, and a partly filled container is dropped with them.
 */
#include "qem_common/json/values.hpp"

#include <tuple>

namespace qem_common::json {

namespace {
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }
}  // namespace

// The first character decides only which error applies: "+1" or ".5" is refused as a wrong type,
// while a lone "-" goes on to parse_number, which judges the rest.
ReadResult<Number> parse_number_value(Reader& r, std::string_view expected) {
  int c = r.peek_ws();
  if (starts_number(c)) return r.parse_number();
  return std::unexpected(r.invalid_type_here(expected));
}

// Null is the only content accepted. For enum_name "Mode" and variant "Fast" the refusal expects
// "unit variant Mode::Fast".
ReadStatus parse_unit_content(Reader& r, std::string_view enum_name, std::string_view variant) {
  if (r.peek_ws() == 'n') return r.parse_null();
  std::string expected = "unit variant ";
  expected += enum_name;
  expected += "::";
  expected += variant;
  return std::unexpected(r.invalid_type_here(expected));
}

ReadResult<bool> parse_bool(Reader& r) {
  int c = r.peek_ws();
  if (c == 't' || c == 'f') return r.parse_true_false();
  return std::unexpected(r.invalid_type_here("a boolean"));
}

ReadResult<std::string> parse_string(Reader& r) {
  if (r.peek_ws() == '"') {
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    // parse_str gives a view that may point into the reader's scratch buffer, so the result has to
    // be a copy.
    return std::string(*s);
  }
  return std::unexpected(r.invalid_type_here("a string"));
}

ReadResult<bool> parse_bool_value(Reader& r) {
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  return parse_bool(r);
}

ReadResult<std::string> parse_string_value(Reader& r) {
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  return parse_string(r);
}

// True means a null was consumed. False means nothing was, and the caller still has to read the
// value.
ReadResult<bool> parse_null_if_present(Reader& r) {
  if (r.peek_ws() != 'n') return false;
  if (auto s = r.parse_null(); !s) return std::unexpected(std::move(s.error()));
  return true;
}

ReadResult<std::optional<std::uint64_t>> parse_opt_usize(Reader& r) {
  auto null = parse_null_if_present(r);
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<std::uint64_t>();
  auto v = parse_usize(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::uint64_t>(*v);
}

// On success the position is just past the bracket, ready for next_element with `first` set to
// true. enter() comes before advance(), so when it refuses, this function has not stepped past the
// bracket.
ReadStatus parse_array_open(Reader& r, std::string_view expected) {
  if (r.peek_ws() != '[') return std::unexpected(r.invalid_type_here(expected));
  if (auto s = r.enter(); !s) return s;
  r.advance();
  return {};
}

ReadStatus parse_object_open(Reader& r, std::string_view expected) {
  if (r.peek_ws() != '{') return std::unexpected(r.invalid_type_here(expected));
  if (auto s = r.enter(); !s) return s;
  r.advance();
  return {};
}

namespace {

// The elements of an array that was opened already, appended to `out`.
ReadStatus parse_byte_elements(Reader& r, Bytes& out) {
  // Has to start as true for each array and live across the whole loop, since next_element takes
  // it on every step.
  bool first = true;
  for (;;) {
    // Three outcomes: an error, false at the end of the array, or true with an element waiting to
    // be read.
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Fast path for a plain small decimal; anything else goes through the number
    // reader for its exact refusal.
    auto b = parse_u8(r);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(*b);
  }
  r.end_array();
  return {};
}

}  // namespace

// Takes only an array of numbers such as [1,2,255]. A JSON string is refused here, while
// parse_byte_buf takes both.
ReadResult<Bytes> parse_bytes(Reader& r) {
  if (auto s = parse_array_open(r, "a sequence"); !s) return std::unexpected(std::move(s.error()));
  Bytes out;
  if (auto s = parse_byte_elements(r, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

ReadResult<SharedBytes> parse_byte_buf(Reader& r) {
  int c = r.peek_ws();
  if (c == '"') {
    auto s = r.parse_str_bytes();
    if (!s) return std::unexpected(std::move(s.error()));
    return SharedBytes::from_text(*s);
  }
  if (c == '[') {
    // Opened by hand because the bracket has been seen already and the refusal below must say
    // "byte array", not the text for a plain sequence.
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.advance();
    Bytes out;
    if (auto s = parse_byte_elements(r, out); !s) return std::unexpected(std::move(s.error()));
    return SharedBytes(std::move(out));
  }
  return std::unexpected(r.invalid_type_here("byte array"));
}

// An empty optional inside a successful result marks the end of the object. The key is copied, so
// it outlives the reading of its value. The colon is still unread afterwards; parse_string_value
// and parse_bool_value take it themselves.
ReadResult<std::optional<std::string>> parse_map_key(Reader& r, bool& first) {
  auto key = r.next_key(first);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**key));
}

// Each value has to be a string: one null or number fails the whole map. An entry is inserted
// before its value is known, which does no harm because `out` is discarded on failure.
ReadResult<StringMap> parse_string_map(Reader& r) {
  if (auto s = parse_object_open(r, "a map"); !s) return std::unexpected(std::move(s.error()));
  StringMap out;
  bool first = true;
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) break;
    // The entry, keyed by a copy of the key made before the value is read (the key's
    // view may point into the reader's scratch buffer, which the value reuses). Maps
    // we write come back in key order: the end is the place, found with one
    // comparison. A key given again keeps its entry and takes the later value.
    auto entry = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(**k),
                                  std::forward_as_tuple());
    // The value, as parse_string_value reads it, straight into the entry.
    if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("a string"));
    auto value = r.parse_str();
    if (!value) return std::unexpected(std::move(value.error()));
    entry->second.assign(*value);
  }
  r.end_object();
  return out;
}

namespace {
// One step through an array: moves to the next element, then calls `read` only if there is one. An
// empty optional means the end of the array, not a null element; a null goes to `read`, and
// parse_bool, for one, refuses it. end_array() is not called here, whereas parse_byte_elements
// calls it after its own loop.
template <class T, class F>
ReadResult<std::optional<T>> element(Reader& r, bool& first, F&& read) {
  auto more = r.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<T>();
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}
}  // namespace

ReadResult<std::optional<std::string>> parse_string_element(Reader& r, bool& first) {
  return element<std::string>(r, first, parse_string);
}
ReadResult<std::optional<bool>> parse_bool_element(Reader& r, bool& first) {
  return element<bool>(r, first, parse_bool);
}
ReadResult<std::optional<Bytes>> parse_bytes_element(Reader& r, bool& first) {
  // For [[1,2],[3]] the caller's `first` follows the outer array only; parse_bytes keeps its own
  // flag for each inner one.
  return element<Bytes>(r, first, parse_bytes);
}
ReadResult<std::optional<std::int32_t>> parse_i32_element(Reader& r, bool& first) {
  return element<std::int32_t>(r, first, parse_i32);
}
ReadResult<std::optional<std::uint32_t>> parse_u32_element(Reader& r, bool& first) {
  return element<std::uint32_t>(r, first, parse_u32);
}
ReadResult<std::optional<std::uint64_t>> parse_u64_element(Reader& r, bool& first) {
  return element<std::uint64_t>(r, first, parse_u64);
}

// --- buffered -------------------------------------------------------------------

ReadStatus content_expect_unit(Value&& v, std::string_view enum_name, std::string_view variant) {
  // Same expected text as parse_unit_content, so both paths describe the mismatch alike.
  if (v.is_null()) return {};
  std::string expected = "unit variant ";
  expected += enum_name;
  expected += "::";
  expected += variant;
  return std::unexpected(invalid_type(v.unexpected(), expected));
}

// Nothing is converted: 0, 1 and "true" are all refused.
ReadResult<bool> content_to_bool(const Value& v) {
  if (v.kind() == Value::Kind::Bool) return v.as_bool();
  return std::unexpected(invalid_type(v.unexpected(), "a boolean"));
}

ReadResult<std::string> content_to_string(Value&& v) {
  if (v.is_string()) return std::string(v.as_string());
  return std::unexpected(invalid_type(v.unexpected(), "a string"));
}

namespace {
// Stops at the first item that is not a u8, leaving the earlier bytes in `out`; both callers then
// discard it.
ReadStatus content_byte_elements(const Value::Array& items, Bytes& out) {
  for (const Value& item : items) {
    auto b = content_to_u8(item);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(*b);
  }
  return {};
}
}  // namespace

ReadResult<Bytes> content_to_bytes(Value&& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v.unexpected(), "a sequence"));
  const auto& items = v.as_array();
  Bytes out;
  // The cap limits only the memory asked for up front. A longer array is still read in full, with
  // push_back growing the buffer.
  out.reserve(std::min(items.size(), kMaxReserveBytes));
  if (auto s = content_byte_elements(items, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

ReadResult<SharedBytes> content_to_byte_buf(Value&& v) {
  if (v.is_string()) return SharedBytes::from_text(v.as_string());
  if (!v.is_array()) return std::unexpected(invalid_type(v.unexpected(), "byte array"));
  const auto& items = v.as_array();
  Bytes out;
  out.reserve(std::min(items.size(), kMaxReserveByteBuf));
  if (auto s = content_byte_elements(items, out); !s) return std::unexpected(std::move(s.error()));
  return SharedBytes(std::move(out));
}

ReadResult<StringMap> content_to_string_map(Value&& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v.unexpected(), "a map"));
  StringMap out;
  for (auto& m : v.as_object()) {
    auto s = content_to_string(std::move(m.value));
    if (!s) return std::unexpected(std::move(s.error()));
    // Keys in ascending order are appended at the end without a search. The comparison has to be
    // strict: emplace_hint would keep the old value of an equal key, while insert_or_assign takes
    // the later one. With keys a, c, b, c, the first two are appended, b is inserted between them
    // and the last c replaces the earlier value.
    if (out.empty() || out.rbegin()->first < m.key.view()) {
      out.emplace_hint(out.end(), std::string(m.key), std::move(*s));
    } else {
      out.insert_or_assign(std::string(m.key), std::move(*s));
    }
  }
  return out;
}

ReadResult<std::optional<std::uint64_t>> content_to_opt_usize(Value&& v) {
  // Null becomes an empty optional; any other value has to pass content_to_usize.
  if (v.is_null()) return std::optional<std::uint64_t>();
  auto n = content_to_usize(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint64_t>(*n);
}

}  // namespace qem_common::json
