#pragma once

// Table-driven readers and writers for the shapes every record is made of:
//
//  * adjacently tagged enums: {"t": variant, "c": content} with the members in
//    either order and other members passed over, or the array [variant, content];
//    the variant table gives each variant's name, whether "c" may be absent, and
//    its content reader (direct and buffered) and writer;
//  * records with named fields: an object whose keys name fields, each exactly
//    once, others passed over;
//  * tuples (arrays of exactly n elements) and lists.
//
// Direct readers read the text at the reader's position; buffered readers consume
// a tree. The two accept the same documents except where the buffered side is
// looser by design: in the array form it also takes the variant's index, a tag
// object's member may hold {} as well as null, and surplus elements are counted
// (invalid length) instead of failing as trailing characters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/json/error.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"

namespace qem_common::json {

// Names compare by length first, then bytes; case-sensitive.
inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && a == b;
}

// --- adjacently tagged enums --------------------------------------------------------

enum class ContentRule : std::uint8_t {
  Required,  // "c" must be present
  Unit,      // no content: "c" absent or null
  Optional,  // "c" absent reads as the variant holding nothing
};

template <class T>
struct Variant {
  std::string_view name;
  ContentRule rule = ContentRule::Required;
  // The content read from the text (the reader stands before the value).
  ReadResult<T> (*parse)(Reader&) = nullptr;
  // The content converted from the buffered content.
  ReadResult<T> (*read)(Value&&) = nullptr;
  // The value when "c" is absent (Unit and Optional variants).
  T (*absent)() = nullptr;
  // Writes the content value after `"c":`; nullptr writes no content member.
  void (*write)(const T&, Output&) = nullptr;
};

template <class T>
struct TaggedEnum {
  std::string_view name;       // "FS", for "unit variant FS::X"
  std::string_view expecting;  // "adjacently tagged enum FS"
  std::span<const Variant<T>> variants;
  std::size_t (*index_of)(const T&) = nullptr;
  std::string_view tag_key = "t";
  std::string_view content_key = "c";
};

enum class TaggedKey : std::uint8_t { Tag, Content, Other, End };

// The next key of an adjacently tagged object, classified (the value is left to
// the caller, which reads or skips it).
// The same over a buffered object: the member at `index` classified.
inline TaggedKey classify_buffered_key(std::string_view key, std::string_view tag_key,
                                       std::string_view content_key) {
  if (same_name(key, tag_key)) return TaggedKey::Tag;
  if (same_name(key, content_key)) return TaggedKey::Content;
  return TaggedKey::Other;
}
inline ReadResult<TaggedKey> read_tagged_key(Reader& r, bool& first, std::string_view tag_key,
                                             std::string_view content_key) {
  auto key = r.next_key(first);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return TaggedKey::End;
  return classify_buffered_key(**key, tag_key, content_key);
}

// ':' and the value into the buffered content (the value takes budget).
ReadResult<Value> buffer_content(Reader& r);

namespace detail {
template <class T>
std::optional<std::size_t> find_variant(std::span<const Variant<T>> variants,
                                        std::string_view name) {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (same_name(variants[i].name, name)) return i;
  return std::nullopt;
}
template <class T>
ReadError unknown_variant_of(std::span<const Variant<T>> variants, std::string_view name) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.name);
  return unknown_variant(name, names);
}
}  // namespace detail

// A variant name: a JSON string naming a variant; anything else is the wrong
// type, expected "variant identifier".
template <class T>
ReadResult<std::size_t> parse_variant_name(const TaggedEnum<T>& e, Reader& r) {
  int c = r.peek_ws();
  if (c == -1) return r.fail(ErrorCode::EofWhileParsingValue);
  if (c != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
  auto s = r.parse_str();
  if (!s) return std::unexpected(std::move(s.error()));
  auto i = detail::find_variant(e.variants, *s);
  if (!i) return r.fail(detail::unknown_variant_of(e.variants, *s));
  return *i;
}

// The ':' after the tag key and the tag: a variant name, or an object with
// exactly one member whose key names the variant and whose value is null.
template <class T>
ReadResult<std::size_t> parse_tag(const TaggedEnum<T>& e, Reader& r) {
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  int c = r.peek_ws();
  if (c == -1) return r.fail(ErrorCode::EofWhileParsingValue);
  if (c == '"') return parse_variant_name(e, r);
  if (c != '{') return r.fail(ErrorCode::ExpectedValue);
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  c = r.peek_ws();
  if (c == -1) return r.fail(ErrorCode::EofWhileParsingObject);
  if (c != '"') return r.fail(c == '}' ? ErrorCode::ExpectedValue : ErrorCode::KeyMustBeAString);
  auto index = parse_variant_name(e, r);
  if (!index) return index;
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  if (r.peek_ws() == 'n') {
    if (auto s = r.parse_null(); !s) return std::unexpected(std::move(s.error()));
  } else {
    return std::unexpected(r.invalid_type_here("unit"));
  }
  c = r.peek_ws();
  if (c == -1) return r.fail(ErrorCode::EofWhileParsingObject);
  if (c != '}') return r.fail(ErrorCode::ExpectedValue);
  r.end_object();
  return index;
}

namespace detail {
// The members after the content of a tagged object, up to its end: others are
// passed over; a second tag or content is a duplicate field.
template <class T>
ReadStatus finish_tagged_object(const TaggedEnum<T>& e, Reader& r, bool& first) {
  for (;;) {
    auto key = read_tagged_key(r, first, e.tag_key, e.content_key);
    if (!key) return std::unexpected(std::move(key.error()));
    switch (*key) {
      case TaggedKey::End:
        r.end_object();
        return {};
      case TaggedKey::Other:
        if (auto s = r.skip_member_value(); !s) return s;
        continue;
      case TaggedKey::Tag:
        return r.fail(duplicate_field(e.tag_key));
      case TaggedKey::Content:
        return r.fail(duplicate_field(e.content_key));
    }
  }
}

// The rest of a tagged object whose tag came before any content (the usual
// order): the content is read straight from the text, with no tree.
template <class T>
ReadResult<T> parse_tagged_after_tag(const TaggedEnum<T>& e, Reader& r, bool& first,
                                     std::size_t index) {
  const Variant<T>& var = e.variants[index];
  for (;;) {
    auto key = read_tagged_key(r, first, e.tag_key, e.content_key);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == TaggedKey::Content) break;
    if (*key == TaggedKey::Other) {
      if (auto s = r.skip_member_value(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (*key == TaggedKey::Tag) return r.fail(duplicate_field(e.tag_key));
    r.end_object();  // no content
    if (var.rule == ContentRule::Required || var.absent == nullptr)
      return r.fail(missing_field(e.content_key));
    return var.absent();
  }
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  ReadResult<T> value = var.parse(r);
  if (!value) return value;
  if (auto s = finish_tagged_object(e, r, first); !s) return std::unexpected(std::move(s.error()));
  return value;
}

// The rest of a tagged object whose content came before its tag.
template <class T>
[[gnu::noinline]] ReadResult<T> parse_tagged_after_buffered(const TaggedEnum<T>& e, Reader& r,
                                                            bool& first, std::size_t index,
                                                            Value&& content) {
  ReadResult<T> value = e.variants[index].read(std::move(content));
  if (!value) return r.fail(std::move(value.error()));
  if (auto s = finish_tagged_object(e, r, first); !s) return std::unexpected(std::move(s.error()));
  return value;
}
}  // namespace detail

// The whole value of an adjacently tagged enum, read from the text.
template <class T>
ReadResult<T> parse_tagged(const TaggedEnum<T>& e, Reader& r) {
  int c = r.peek_ws();
  if (c == '[') {
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.advance();
    int d = r.peek_ws();
    if (d == ']') return r.fail(invalid_length(0, e.expecting));
    if (d == -1) return r.fail(ErrorCode::EofWhileParsingList);
    auto index = parse_variant_name(e, r);
    if (!index) return std::unexpected(std::move(index.error()));
    d = r.peek_ws();
    if (d == ']') return r.fail(invalid_length(1, e.expecting));
    if (d == -1) return r.fail(ErrorCode::EofWhileParsingList);
    if (d != ',') return r.fail(ErrorCode::ExpectedListCommaOrEnd);
    r.advance();
    d = r.peek_ws();
    if (d == ']') return r.fail(ErrorCode::TrailingComma);
    if (d == -1) return r.fail(ErrorCode::EofWhileParsingValue);
    auto value = e.variants[*index].parse(r);
    if (!value) return value;
    if (auto s = r.end_tuple(); !s) return std::unexpected(std::move(s.error()));
    return value;
  }
  if (c != '{') {
    if (c == -1) return r.fail(ErrorCode::EofWhileParsingValue);
    return std::unexpected(r.invalid_type_here(e.expecting));
  }
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  // Until the tag: members are passed over, a content is buffered.
  std::optional<Value> buffered;
  bool first = true;
  for (;;) {
    auto key = read_tagged_key(r, first, e.tag_key, e.content_key);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == TaggedKey::End) break;
    if (*key == TaggedKey::Other) {
      if (auto s = r.skip_member_value(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (*key == TaggedKey::Tag) {
      auto i = parse_tag(e, r);
      if (!i) return std::unexpected(std::move(i.error()));
      if (buffered)
        return detail::parse_tagged_after_buffered(e, r, first, *i, std::move(*buffered));
      return detail::parse_tagged_after_tag(e, r, first, *i);
    }
    if (buffered) return r.fail(duplicate_field(e.content_key));
    auto v = buffer_content(r);
    if (!v) return std::unexpected(std::move(v.error()));
    buffered.emplace(std::move(*v));
  }
  r.end_object();
  return r.fail(missing_field(e.tag_key));
}

// The variant of a buffered array form: its name, or its index.
template <class T>
ReadResult<std::size_t> read_variant_id(const TaggedEnum<T>& e, const Value& v) {
  if (v.is_string()) {
    auto i = detail::find_variant(e.variants, v.as_string());
    if (!i) return std::unexpected(detail::unknown_variant_of(e.variants, v.as_string()));
    return *i;
  }
  if (v.kind() == Value::Kind::U64) {
    if (v.as_u64() < e.variants.size()) return static_cast<std::size_t>(v.as_u64());
    return std::unexpected(invalid_value(
        v.unexpected(), "variant index 0 <= i < " + std::to_string(e.variants.size())));
  }
  return std::unexpected(invalid_type(v.unexpected(), "variant identifier"));
}

// The tag of a buffered object form: a name, or an object with exactly one member
// whose key names the variant and whose value is null or {}.
template <class T>
ReadResult<std::size_t> read_tag_value(const TaggedEnum<T>& e, const Value& v) {
  if (v.is_string()) {
    auto i = detail::find_variant(e.variants, v.as_string());
    if (!i) return std::unexpected(detail::unknown_variant_of(e.variants, v.as_string()));
    return *i;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v.unexpected(), "string or map"));
  const auto& members = v.as_object();
  if (members.size() != 1)
    return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
  auto i = detail::find_variant(e.variants, members[0].key);
  if (!i) return std::unexpected(detail::unknown_variant_of(e.variants, members[0].key));
  const Value& inner = members[0].value;
  bool empty_map = inner.is_object() && inner.as_object().empty();
  if (!inner.is_null() && !empty_map)
    return std::unexpected(invalid_type(inner.unexpected(), "unit"));
  return *i;
}

// The whole value of an adjacently tagged enum, converted from the buffered content.
template <class T>
ReadResult<T> read_tagged(const TaggedEnum<T>& e, Value&& v) {
  if (v.is_array()) {
    auto& items = v.as_array();
    if (items.empty()) return std::unexpected(invalid_length(0, e.expecting));
    auto index = read_variant_id(e, items[0]);
    if (!index) return std::unexpected(std::move(index.error()));
    if (items.size() == 1) return std::unexpected(invalid_length(1, e.expecting));
    auto value = e.variants[*index].read(std::move(items[1]));
    if (!value) return value;
    if (items.size() > 2)
      return std::unexpected(invalid_length(items.size(), elements_in_sequence(2)));
    return value;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v.unexpected(), e.expecting));
  std::optional<std::size_t> index;
  Value* pending = nullptr;
  std::optional<T> result;
  for (auto& m : v.as_object()) {
    TaggedKey key = classify_buffered_key(m.key, e.tag_key, e.content_key);
    if (key == TaggedKey::Other) continue;
    if (key == TaggedKey::Tag) {
      if (index) return std::unexpected(duplicate_field(e.tag_key));
      auto i = read_tag_value(e, m.value);
      if (!i) return std::unexpected(std::move(i.error()));
      index = *i;
      if (pending) {
        auto r = e.variants[*index].read(std::move(*pending));
        pending = nullptr;
        if (!r) return r;
        result.emplace(std::move(*r));
      }
      continue;
    }
    if (pending || result) return std::unexpected(duplicate_field(e.content_key));
    if (index) {
      auto r = e.variants[*index].read(std::move(m.value));
      if (!r) return r;
      result.emplace(std::move(*r));
    } else {
      pending = &m.value;
    }
  }
  if (!index) return std::unexpected(missing_field(e.tag_key));
  if (!result) {
    const Variant<T>& var = e.variants[*index];
    if (var.rule == ContentRule::Required || var.absent == nullptr)
      return std::unexpected(missing_field(e.content_key));
    result.emplace(var.absent());
  }
  return std::move(*result);
}

// {"t":name} or {"t":name,"c":content}.
template <class T>
void write_tagged(const TaggedEnum<T>& e, const T& value, Output& out) {
  const Variant<T>& var = e.variants[e.index_of(value)];
  out.push_back('{');
  write_string(out, e.tag_key);
  out.push_back(':');
  write_string(out, var.name);
  if (var.write) {
    out.push_back(',');
    write_string(out, e.content_key);
    out.push_back(':');
    var.write(value, out);
  }
  out.push_back('}');
}

// --- records with named fields ------------------------------------------------------

// The members of an object whose '{' has been read, up to and with its '}'.
// A key naming field i (`name(i)`, i < count, at most 64) goes to
// `on_field(i, reader)` after its ':'; other keys are passed over with their
// values, at any depth; a field given twice is a duplicate field (found before
// its value is looked at). Gives the set of fields seen, bit i for field i.
template <class Name, class F>
ReadResult<std::uint64_t> parse_members(Reader& r, std::size_t count, Name&& name, F&& on_field) {
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (same_name(name(i), **key)) {
        index = i;
        break;
      }
    }
    if (index == count) {
      if (auto s = r.skip_member_value(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (seen & (std::uint64_t{1} << index)) return r.fail(duplicate_field(name(index)));
    seen |= std::uint64_t{1} << index;
    if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
    if (auto s = on_field(index, r); !s) return std::unexpected(std::move(s.error()));
  }
  r.end_object();
  return seen;
}

// The buffered counterpart, for an object value: `on_field(i, Value&&)`
// converts the member's value.
template <class Name, class F>
ReadResult<std::uint64_t> read_members(Value&& v, std::size_t count, Name&& name, F&& on_field) {
  std::uint64_t seen = 0;
  for (auto& m : v.as_object()) {
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (same_name(name(i), m.key)) {
        index = i;
        break;
      }
    }
    if (index == count) continue;
    if (seen & (std::uint64_t{1} << index)) return std::unexpected(duplicate_field(name(index)));
    seen |= std::uint64_t{1} << index;
    if (auto s = on_field(index, std::move(m.value)); !s) return std::unexpected(std::move(s.error()));
  }
  return seen;
}

// Reads an object whose keys name `fields` (declaration order, at most 64), as
// parse_members does; at the end the first missing field in declaration order
// is reported. Anything but an object is the wrong type, expected `expecting`.
template <class F>
ReadStatus parse_struct(Reader& r, std::string_view expecting,
                        std::span<const std::string_view> fields, F&& on_field) {
  if (auto s = parse_object_open(r, expecting); !s) return s;
  auto seen = parse_members(r, fields.size(), [&](std::size_t i) { return fields[i]; },
                                  std::forward<F>(on_field));
  if (!seen) return std::unexpected(std::move(seen.error()));
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(*seen & (std::uint64_t{1} << i))) return r.fail(missing_field(fields[i]));
  return {};
}

// The buffered counterpart: `on_field(index, Value&&)` converts the member's value.
template <class F>
ReadStatus read_struct(Value&& v, std::string_view expecting,
                       std::span<const std::string_view> fields, F&& on_field) {
  if (!v.is_object()) return std::unexpected(invalid_type(v.unexpected(), expecting));
  auto seen = read_members(std::move(v), fields.size(), [&](std::size_t i) { return fields[i]; },
                                 std::forward<F>(on_field));
  if (!seen) return std::unexpected(std::move(seen.error()));
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(*seen & (std::uint64_t{1} << i))) return std::unexpected(missing_field(fields[i]));
  return {};
}

// --- tuples and lists ------------------------------------------------------------------

// An array of exactly `n` elements: `on_element(i, reader)` reads element i.
// Anything but an array is the wrong type (expected `expecting`); an array that
// ends after k < n elements is "invalid length k" (expected `expecting_length`,
// "a tuple of size 2" when empty); a further element fails as trailing characters.
template <class F>
ReadStatus parse_tuple(Reader& r, std::size_t n, std::string_view expecting,
                       std::string_view expecting_length, F&& on_element) {
  if (auto s = parse_array_open(r, expecting); !s) return s;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return r.fail(invalid_length(i, expecting_length));
    if (auto s = on_element(i, r); !s) return s;
  }
  return r.end_tuple();
}

// The buffered counterpart: elements are converted in order; a short array is
// "invalid length k", a long one "invalid length m" (expected "n elements in
// sequence") once the first n were read.
template <class F>
ReadStatus read_tuple(Value&& v, std::size_t n, std::string_view expecting,
                      std::string_view expecting_length, F&& on_element) {
  if (!v.is_array()) return std::unexpected(invalid_type(v.unexpected(), expecting));
  auto& items = v.as_array();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= items.size()) return std::unexpected(invalid_length(i, expecting_length));
    if (auto s = on_element(i, std::move(items[i])); !s) return s;
  }
  if (items.size() > n)
    return std::unexpected(invalid_length(items.size(), elements_in_sequence(n)));
  return {};
}

// A list: `on_element(reader)` reads each element; grows as elements arrive.
template <class F>
ReadStatus parse_seq(Reader& r, std::string_view expecting, F&& on_element) {
  if (auto s = parse_array_open(r, expecting); !s) return s;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = on_element(r); !s) return s;
  }
  r.end_array();
  return {};
}

template <class F>
ReadStatus read_seq(Value&& v, std::string_view expecting, F&& on_element) {
  if (!v.is_array()) return std::unexpected(invalid_type(v.unexpected(), expecting));
  for (auto& item : v.as_array())
    if (auto s = on_element(std::move(item)); !s) return s;
  return {};
}

}  // namespace qem_common::json
