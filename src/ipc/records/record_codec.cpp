/*
 * Holds the shared parsing steps behind the record codecs: byte arrays and enums whose
 * alternatives carry no data. Byte arrays run through a quick scan of plain digits and fall back
 * to the general reader at the first element of another form. Enum names are resolved to their
 * index in a caller's list, either from JSON text or from a parsed value. Failures come back as
 * ReadError values.
 */
#include "libzandorix/ipc/records/record_codec.hpp"

#include <vector>

namespace libzandorix::ipc::records {

namespace {

// A linear search that returns the first match, so with duplicate names the lower index wins.
std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (json::same_name(names[i], name)) return i;
  return std::nullopt;
}

json::ReadError unknown_name(std::span<const std::string_view> names, std::string_view name) {
  return json::unknown_variant(name, names);
}

}  // namespace

namespace {

// The elements of an array whose '[' was consumed and entered, appended to `out`.
json::ReadStatus parse_byte_elements_fast(json::Reader& r, json::Bytes& out) {
  const std::string_view text = r.text();
  // Shared by both loops: once the fast path has taken an element, the slow one knows that a comma
  // must come before the next.
  bool first = true;
  // Elements of the writer's form: 1 to 3 digits without a leading zero, a value
  // up to 255, followed by ',' or ']'. The first element that is not stops the
  // fast path before anything of it was consumed.
  for (;;) {
    // p and q only look ahead; the reader itself moves after all checks have passed. In "[12,300]"
    // the 12 is taken, then 300 fails the range check with the reader still on the comma, and the
    // slow loop reports the error from there.
    std::size_t p = r.pos();
    if (!first) {
      if (p >= text.size() || text[p] != ',') break;
      ++p;
    }
    std::size_t q = p;
    unsigned value = 0;
    // Stops after four digits, so value never exceeds 9999 and cannot overflow however long the
    // number is.
    while (q < text.size() && q - p < 4 && text[q] >= '0' && text[q] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[q] - '0');
      ++q;
    }
    const std::size_t digits = q - p;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[p] == '0')) break;
    // A number at the very end of the text, or one followed by a space, a dot or an exponent, is
    // left to the slow loop.
    if (q >= text.size() || (text[q] != ',' && text[q] != ']')) break;
    // Starts at the reader's position and not at p, so the comma is consumed together with the
    // digits.
    for (std::size_t i = r.pos(); i < q; ++i) r.advance();
    out.push_back(static_cast<std::uint8_t>(value));
    first = false;
  }
  // The rest, element by element, with every refusal of the shared reader.
  for (;;) {
    // Also handles the empty array and the normal end: the fast path never consumes the ']'
    // itself.
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto b = json::parse_u8(r);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(*b);
  }
  r.end_array();
  return {};
}

}  // namespace

json::ReadResult<json::Bytes> parse_bytes_fast(json::Reader& r) {
  if (auto s = json::parse_array_open(r, "a sequence"); !s)
    return std::unexpected(std::move(s.error()));
  json::Bytes out;
  if (auto s = parse_byte_elements_fast(r, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Takes the quick path only for an array; whatever else may stand for a buffer is left to the
// shared reader, with nothing but whitespace consumed.
json::ReadResult<json::SharedBytes> parse_byte_buf_fast(json::Reader& r) {
  if (r.peek_ws() != '[') return json::parse_byte_buf(r);
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  json::Bytes out;
  if (auto s = parse_byte_elements_fast(r, out); !s) return std::unexpected(std::move(s.error()));
  return json::SharedBytes(std::move(out));
}

// The caller must already have seen the '{', since it is skipped here unchecked. On success the
// reader stands after the colon with the object still open: the caller has to read the value,
// check for '}' and call end_object. For {"b": null} and the names a, b the result is 1.
json::ReadResult<std::size_t> open_named_member(json::Reader& r,
                                               std::span<const std::string_view> names) {
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  int c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingObject);
  if (c == '}') return r.fail(json::ErrorCode::ExpectedValue);
  if (c != '"') return r.fail(json::ErrorCode::KeyMustBeAString);
  auto key = r.parse_str();
  if (!key) return std::unexpected(std::move(key.error()));
  auto index = find_name(names, *key);
  if (!index) return r.fail(unknown_name(names, *key));
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  return *index;
}

// Accepts "b" or {"b": null} and returns the index of the name in names.
json::ReadResult<std::size_t> parse_plain_enum(json::Reader& r,
                                               std::span<const std::string_view> names) {
  int c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingValue);
  if (c == '"') {
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    auto i = find_name(names, *s);
    if (!i) return r.fail(unknown_name(names, *s));
    return *i;
  }
  // Only the one-member object stands for a name; nothing else begins one.
  if (c != '{') return r.fail(json::ErrorCode::ExpectedValue);
  auto index = open_named_member(r, names);
  if (!index) return index;
  // Looking at the first character lets another kind of value be refused as a wrong type, instead
  // of as a misspelt null.
  if (r.peek_ws() != 'n') return std::unexpected(r.invalid_type_here("unit"));
  if (auto s = r.parse_null(); !s) return std::unexpected(std::move(s.error()));
  c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingObject);
  // A second member is refused here, because its comma is not the closing brace.
  if (c != '}') return r.fail(json::ErrorCode::ExpectedValue);
  r.end_object();
  return *index;
}

// Counterpart of parse_plain_enum for a parsed value. It is more lenient about the object form:
// {"b": {}} is accepted as well as {"b": null}.
json::ReadResult<std::size_t> read_plain_enum(const json::Value& v,
                                              std::span<const std::string_view> names) {
  if (v.is_string()) {
    auto i = find_name(names, v.as_string());
    if (!i) return std::unexpected(unknown_name(names, v.as_string()));
    return *i;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v.unexpected(), "string or map"));
  const auto& members = v.as_object();
  // Must come before the uses of members[0], which does not exist in an empty object.
  if (members.size() != 1)
    return std::unexpected(json::invalid_value(json::Unexpected::map(), "map with a single key"));
  auto i = find_name(names, members[0].key);
  if (!i) return std::unexpected(unknown_name(names, members[0].key));
  const json::Value& inner = members[0].value;
  bool empty_map = inner.is_object() && inner.as_object().empty();
  if (!inner.is_null() && !empty_map)
    return std::unexpected(json::invalid_type(inner.unexpected(), "unit"));
  return *i;
}

}  // namespace libzandorix::ipc::records
